/* corvane-host's settings: one table of options that drives the command line, the configuration file,
 * --help and the manual pages, and the merging of file and command line. */
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#ifndef CORVANE_DEFAULT_CONFIG
#define CORVANE_DEFAULT_CONFIG "/etc/corvane/corvane-host.conf"
#endif

enum class OptionKind {
  Text,   /* a string */
  Path,   /* a file name */
  Number, /* a decimal integer between the row's min and max */
  Flag,   /* on the command line without a value; true or false in the file */
};

/* What SIGHUP does when the value in the file changed. */
enum class OnReload {
  Applied,      /* the running runner takes the new value (reload () in the runner applies it) */
  NeedsRestart, /* kept as it is; the runner says that a restart is needed */
};

/* Every value is unset until the command line or the file sets it. */
struct HostSettings {
  std::optional<std::string> plugin;
  std::optional<std::string> bus;
  std::optional<std::string> radar_channel;
  std::optional<std::string> format;
  std::optional<std::string> output;
  std::optional<long> call_timeout_ms;
  std::optional<std::string> mqtt;
  std::optional<std::string> mqtt_ca;
  std::optional<std::string> mqtt_password_file;
  std::optional<std::string> mqtt_client_id;
  /* Command line only. */
  std::optional<std::string> config;
  bool version = false;
};

/* One option: its command-line name, its place in the file (group NULL: command line only), how it is
 * read, its documentation and the settings field it lands in (the one that matches kind). A new
 * option is a new row here and a field in HostSettings. */
struct OptionRow {
  const char *name; /* --name on the command line */
  const char *group;
  const char *key;
  OptionKind kind;
  const char *value_name; /* as shown in --help and the manual, e.g. "PATH" */
  const char *help;       /* one sentence, no trailing period */
  const char *default_text;
  OnReload reload;
  std::optional<std::string> HostSettings::*text; /* Text, Path */
  std::optional<long> HostSettings::*number;      /* Number */
  bool HostSettings::*flag;                       /* Flag */
  long min, max;                                  /* Number */
  /* Checks a Text or Path value; the message says what is wrong with it. NULL: anything goes. */
  gboolean (*check) (const char *value, GError **error);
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

/* Every value that over sets replaces the one in base. */
HostSettings host_settings_overlay (const HostSettings &base, const HostSettings &over);

/* Whether the row's value differs between a and b. */
bool host_settings_differ (const OptionRow &row, const HostSettings &a, const HostSettings &b);

/* "--name" or "[group] key", for messages. */
std::string option_row_label (const OptionRow &row, bool in_file);
