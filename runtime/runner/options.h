/* corvane-host's settings: one option table for the command line, the configuration file, --help and
 * the manual pages, and the merging of file and command line; each value parsed once, as it is read. */
#pragma once

#include "event_producer.h"
#include "mqtt_config.h"

#include <glib.h>

#include <map>
#include <optional>
#include <string>

/* "--output none": no local records (the broker has them). */
#define HOST_NO_OUTPUT "none"

enum class OptionKind {
  Text,   /* a string */
  Path,   /* a file name */
  Number, /* a decimal integer between the row's min and max */
  Flag,   /* on the command line without a value; true or false in the file */
};

/* What SIGHUP does when the value in the file changed: the runner's step that applies the new value,
 * or none. */
enum class OnReload {
  NeedsRestart,    /* kept as it is; the runner says that a restart is needed */
  ReopensOutput,   /* the output is opened anew with the new file or format */
  SetsCallTimeout, /* the host library takes the new timeout for the calls to come */
};

/* How --bus names the bus. */
enum class BusKind { System, Session, Address };

/* A value as it was given and as it was parsed, once, when it was read. Two are the same setting
 * when their texts are: a reload counts a setting as changed when its text changed. */
template <typename T> struct Parsed {
  std::string text;
  T value;
  bool operator== (const Parsed &other) const { return text == other.text; }
  bool operator!= (const Parsed &other) const { return text != other.text; }
};

/* Every value is unset until the command line, the environment or the file sets it. */
struct HostSettings {
  std::optional<Parsed<std::string>> plugin; /* the value: absolute */
  std::optional<Parsed<BusKind>> bus;
  std::optional<Parsed<int>> radar_channel;
  std::optional<Parsed<EventFormat>> format;
  std::optional<std::string> output;
  std::optional<long> call_timeout_ms;
  std::optional<Parsed<MqttUrl>> mqtt;
  std::optional<std::string> mqtt_ca;
  std::optional<std::string> mqtt_password_file;
  std::optional<std::string> mqtt_client_id;
  std::optional<Parsed<std::string>> mqtt_discovery;
  std::optional<std::string> mqtt_cert;
  std::optional<std::string> mqtt_key;
  std::optional<long> mqtt_qos;
  std::optional<Parsed<TopicFilter>> mqtt_filter;
  /* Command line only. */
  std::optional<std::string> config;
  bool version = false;
  bool mqtt_discovery_remove = false;
  /* Environment only (CORVANE_HOST_TEST_QUEUE_BYTES), for the tests. */
  std::optional<guint64> record_queue_bytes;
  /* Where the values read from a configuration file stand, by option name, for messages that name a
   * value: "FILE:LINE: [group] key". */
  std::map<std::string, std::string> origins;
};

struct OptionRow;

/* How a row's value is kept in HostSettings: stored from its text (checked and parsed there, once;
 * the message says what is wrong with it), carried over by an overlay, compared by a reload. */
struct SettingSlot {
  gboolean (*store) (const OptionRow &row, const char *text, HostSettings &settings, GError **error);
  bool (*is_set) (const HostSettings &settings);
  void (*overlay) (HostSettings &result, const HostSettings &over);
  bool (*differ) (const HostSettings &a, const HostSettings &b);
  std::string (*text) (const HostSettings &settings); /* a set value as it is written */
};

/* One option: its command-line name, its place in the file (group NULL: command line only), how it is
 * read, its documentation and the settings field it lands in. A new option is a new row here and a
 * field in HostSettings. */
struct OptionRow {
  const char *name; /* --name on the command line */
  const char *group;
  const char *key;
  OptionKind kind;
  const char *value_name;   /* as shown in --help and the manual, e.g. "PATH" */
  const char *help;         /* one sentence, no trailing period */
  const char *default_text; /* as shown in --help and the manual */
  /* default_text is the value an unset setting takes, read as if it were given; else it says what
   * an unset setting means. */
  bool default_is_value;
  OnReload reload;
  SettingSlot slot;
  long min, max; /* Number */
};

struct OptionTable {
  const OptionRow *rows;
  size_t count;
  const OptionRow *begin () const { return rows; }
  const OptionRow *end () const { return rows + count; }
};

/* The options in the order that --help and the manual list them. */
OptionTable host_options ();

struct SignalRow {
  const char *name;
  const char *meaning;
};
struct SignalTable {
  const SignalRow *rows;
  size_t count;
  const SignalRow *begin () const { return rows; }
  const SignalRow *end () const { return rows + count; }
};
/* What the runner does on each signal, for --help and the manual. */
SignalTable host_signals ();

/* The configuration groups in the order the file and the manual show them. */
const char *const *host_option_groups ();

/* Parses the command line into settings; argv keeps what is left. FALSE with a message naming the
 * option on a bad option or value; --help prints and exits as usual. */
gboolean host_settings_parse_args (int *argc, char ***argv, HostSettings &settings, GError **error);

/* Reads a configuration file into settings. The message of a failure is one line naming the file,
 * the line and the group and key where there is one. A missing file is G_FILE_ERROR_NOENT. */
gboolean host_settings_load_file (const char *path, HostSettings &settings, GError **error);
/* The same for the text of the file at path, already read. */
gboolean host_settings_load_text (const char *path, const char *text, HostSettings &settings, GError **error);

/* A configuration file that loads back to the values of settings that have a place in one. */
std::string host_settings_to_file (const HostSettings &settings);

/* Every value that over sets replaces the one in base, with where it stands. */
HostSettings host_settings_overlay (const HostSettings &base, const HostSettings &over);

/* The value of every row whose default is a value, as if given. */
HostSettings host_settings_defaults ();

/* Whether the row's value differs between a and b. */
bool host_settings_differ (const OptionRow &row, const HostSettings &a, const HostSettings &b);

/* A value as a message shows it, on one line (as message_append_one_line escapes it): whole up to 80
 * bytes, else its first 64 or so (no character or escape cut in two), an ellipsis and its length, so
 * that a line of the log stays a line of at most 200 bytes. */
std::string message_value (const char *value);
/* message with every appearance of a value too long for it shown as message_value shows it: for the
 * messages of libraries that quote what they were given. */
std::string message_with_value (const char *message, const char *value);

/* "--name" or "[group] key", for messages. */
std::string option_row_label (const OptionRow &row, bool in_file);

/* Stores text as the value of the option name, checked by its row, with where it stands; the message
 * says what is wrong with it. */
gboolean host_settings_store (const char *name, const char *text, const std::string &origin,
                              HostSettings &settings, GError **error);

/* Whether the option name has a value in settings. */
bool host_settings_is_set (const HostSettings &settings, const char *name);

/* Where the value of the option name in settings stands, for messages: "FILE:LINE: [group] key",
 * or "--name" for the command line's (and for an unset value). */
std::string host_settings_origin (const HostSettings &settings, const char *name);
