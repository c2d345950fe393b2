/* The option table and the readers of the command line and the configuration file built on it. */
#include "options.h"
#include "corvane_plugin_host.h"
#include "kro_radar_settings.h"
#include "message_text.h"

#include <gio/gio.h>

#include <climits>
#include <cstring>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

// A flag has no third state: false counts as not given, so such a flag gets no origin and is not
// written to a file.
bool is_set (bool flag) { return flag; }
template <typename T> bool is_set (const std::optional<T> &value) { return value.has_value (); }

/* The parsers of the rows: each checks a value given as text and stores it in its field. */

gboolean parse_text (const OptionRow &, const char *text, std::optional<std::string> &field, GError **)
{
  // Takes the empty text too. The file loader skips empty values before they get here; the command
  // line does not.
  field = text;
  return TRUE;
}

// The text is not looked at, and is null from both readers: being called is what says that the
// flag was given.
gboolean parse_flag (const OptionRow &, const char *, bool &field, GError **)
{
  field = true;
  return TRUE;
}

gboolean parse_number (const OptionRow &row, const char *text, std::optional<long> &field, GError **error)
{
  gint64 value = 0;
  // The call wants the whole text to be one base-10 number and checks both bounds, so "12x", an
  // empty text and 3600001 for call-timeout fail alike. Its own error is dropped for one message
  // that gives the range.
  if (!g_ascii_string_to_signed (text, 10, row.min, row.max, &value, nullptr)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s is not a number from %ld to %ld",
                 message_value (text).c_str (), row.min, row.max);
    return FALSE;
  }
  // The bounds are longs, so a value between them fits a long of whatever width.
  field = static_cast<long> (value);
  return TRUE;
}

gboolean parse_bus (const OptionRow &, const char *text, std::optional<Parsed<BusKind>> &field,
                    GError **error)
{
  // Stays null unless the text has the syntax of an address that GIO cannot use, which tells the
  // two refusals below apart: "sytem" gets the message that names system and session, an unknown
  // transport gets GIO's reason.
  g_autoptr (GError) local = nullptr;
  if (g_strcmp0 (text, "system") == 0)
    field = Parsed<BusKind>{text, BusKind::System};
  else if (g_strcmp0 (text, "session") == 0)
    field = Parsed<BusKind>{text, BusKind::Session};
  /* GIO's own test of what it connects to: the syntax, the transport and its keys. */
  else if (g_dbus_is_address (text) && g_dbus_is_supported_address (text, &local))
    field = Parsed<BusKind>{text, BusKind::Address};
  else if (local != nullptr) {
    /* GIO's reason, unless it quotes parts of the address at such length that the line would not
     * stay short: then the address, as messages show it. */
    constexpr size_t kLongest = 100;
    std::string why = message_with_value (local->message, text);
    if (why.size () > kLongest)
      why = message_value (text) + " is not a D-Bus address that GIO can connect to";
    g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, why.c_str ());
    return FALSE;
  } else {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                 "%s is neither system, session nor a D-Bus address", message_value (text).c_str ());
    return FALSE;
  }
  return TRUE;
}

/* The plugin's file, absolute, so that the module loader does not search for it; a name that the
 * loader cannot take (none, or longer than the system's paths) is refused here. */
gboolean parse_plugin (const OptionRow &, const char *text, std::optional<Parsed<std::string>> &field,
                       GError **error)
{
  if (*text == '\0') {
    g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "the plugin's path is empty");
    return FALSE;
  }
  // A relative name is resolved against the current directory of this moment, also when it comes
  // from the configuration file: "p.so" read in /opt becomes /opt/p.so. This is work on the text
  // alone, so the file need not exist and symbolic links are not followed.
  g_autofree char *path = g_canonicalize_filename (text, nullptr);
  // PATH_MAX counts the terminating NUL, so the longest path accepted has PATH_MAX - 1 bytes, the
  // number in the message.
  if (strlen (path) >= PATH_MAX) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s is longer than the %d bytes of a path",
                 message_value (path).c_str (), PATH_MAX - 1);
    return FALSE;
  }
  field = Parsed<std::string>{text, path};
  return TRUE;
}

gboolean parse_radar_channel (const OptionRow &, const char *text, std::optional<Parsed<int>> &field,
                              GError **error)
{
  int channel = 0;
  g_autoptr (GError) local = nullptr;
  if (!kro_radar_parse_channel (text, &channel, &local)) {
    // The domain and code of the radar parser are kept, but only a caller of host_settings_store
    // sees them: on_option and the file loader put their own in place and take over just the
    // message.
    g_set_error_literal (error, local->domain, local->code,
                         message_with_value (local->message, text).c_str ());
    return FALSE;
  }
  field = Parsed<int>{text, channel};
  return TRUE;
}

gboolean parse_format (const OptionRow &, const char *text, std::optional<Parsed<EventFormat>> &field,
                       GError **error)
{
  EventFormat format;
  if (!event_format_parse (text, &format)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "unknown format %s (json or text)",
                 message_value (text).c_str ());
    return FALSE;
  }
  field = Parsed<EventFormat>{text, format};
  return TRUE;
}

gboolean parse_mqtt_url (const OptionRow &, const char *text, std::optional<Parsed<MqttUrl>> &field,
                         GError **error)
{
  // Parsed into a local first, so that a refused URL leaves the field as it was. The other parsers
  // keep the same rule: the field is assigned after the last check.
  MqttUrl url;
  if (!mqtt_url_parse (text, url, error))
    return FALSE;
  field = Parsed<MqttUrl>{text, std::move (url)};
  return TRUE;
}

gboolean parse_client_id (const OptionRow &, const char *text, std::optional<std::string> &field,
                          GError **error)
{
  g_autoptr (GError) local = nullptr;
  if (!mqtt_text_check (text, &local)) {
    // The check's message is the end of a sentence that begins here, so it has to read on from
    // "the client id".
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "the client id %s", local->message);
    return FALSE;
  }
  field = text;
  return TRUE;
}

gboolean parse_discovery_prefix (const OptionRow &, const char *text,
                                 std::optional<Parsed<std::string>> &field, GError **error)
{
  std::string prefix;
  if (!mqtt_topic_prefix_parse (text, "discovery prefix", prefix, error))
    return FALSE;
  /* The text as given, not the prefix: "a /" is the prefix "a ", which a file could not give back. */
  field = Parsed<std::string>{text, prefix};
  return TRUE;
}

gboolean parse_topic_filter (const OptionRow &, const char *text, std::optional<Parsed<TopicFilter>> &field,
                             GError **error)
{
  TopicFilter filter;
  if (!topic_filter_parse (text, filter, error))
    return FALSE;
  field = Parsed<TopicFilter>{text, std::move (filter)};
  return TRUE;
}

// Turns a field and its parser into a plain function whose signature no longer shows the field's
// type, so that rows of different types fit one table. A parser that does not take the field's
// type fails to compile here.
template <auto member, auto parse>
gboolean store (const OptionRow &row, const char *text, HostSettings &settings, GError **error)
{
  return parse (row, text, settings.*member, error);
}

template <auto member> bool is_set_in (const HostSettings &settings) { return is_set (settings.*member); }

// A value that over does not set leaves the one in result, which is what makes layers of settings
// possible.
template <auto member> void overlay (HostSettings &result, const HostSettings &over)
{
  if (is_set (over.*member))
    result.*member = over.*member;
}

// An unset optional differs from a set one, so a value present on one side only counts as a
// change.
template <auto member> bool differ (const HostSettings &a, const HostSettings &b)
{
  return a.*member != b.*member;
}

std::string text_of (bool flag) { return flag ? "true" : "false"; }
// The overloads for optionals read the value without a test, so is_set has to be asked first, as
// host_settings_to_file does.
std::string text_of (const std::optional<std::string> &value) { return *value; }
std::string text_of (const std::optional<long> &value) { return std::to_string (*value); }
// The text as it was given, not the parsed result: a relative plugin path is written back
// relative, although the runner uses the absolute one.
template <typename T> std::string text_of (const std::optional<Parsed<T>> &value) { return value->text; }

template <auto member> std::string text_in (const HostSettings &settings)
{
  return text_of (settings.*member);
}

/* The slot of a HostSettings field, read by parse. */
template <auto member, auto parse> constexpr SettingSlot slot ()
{
  // The order is that of SettingSlot's members. All five functions are made from the same member,
  // so a row cannot check one field and store into another, and the loops over kRows need not know
  // a field's type.
  return {store<member, parse>, is_set_in<member>, overlay<member>, differ<member>, text_in<member>};
}

// Ends in a null, since its readers walk it without a count. The group of a row has to be listed
// here too: scan refuses the header of any other group, and the row's key could then not be set
// from a file.
const char *const kGroups[] = {"bus", "plugin", "output", "mqtt", nullptr};

// A row with a null group exists on the command line only: find_key and host_settings_to_file pass
// over it. Where the boolean after the default text is true, host_settings_defaults runs that text
// through the row's parser, so it must be a valid value; where it is false, the text is for the
// reader of the help alone, such as "the system's". The last two numbers are inclusive bounds that
// parse_number reads; the other parsers here ignore them.
const OptionRow kRows[] = {
    {"config", nullptr, nullptr, OptionKind::Path, "FILE", "Read the settings from FILE",
     CORVANE_DEFAULT_CONFIG, true, OnReload::NeedsRestart, slot<&HostSettings::config, parse_text> (), 0, 0},
    {"bus", "bus", "address", OptionKind::Text, "BUS", "The bus: system, session, or a D-Bus address",
     "system", true, OnReload::NeedsRestart, slot<&HostSettings::bus, parse_bus> (), 0, 0},
    {"call-timeout", "bus", "call-timeout", OptionKind::Number, "MS",
     "How long a call to the plugin's service may take, in milliseconds",
     G_STRINGIFY (CORVANE_HOST_CALL_TIMEOUT_MS), true, OnReload::SetsCallTimeout,
     slot<&HostSettings::call_timeout_ms, parse_number> (), 1, 3600000},
    {"plugin", "plugin", "path", OptionKind::Path, "PATH", "The plugin to load", CORVANE_DEFAULT_PLUGIN, true,
     OnReload::NeedsRestart, slot<&HostSettings::plugin, parse_plugin> (), 0, 0},
    {"radar-channel", "plugin", "radar-channel", OptionKind::Text, "N",
     "The radar channel number, 1 or more: the plugin's channel index 1 is published as channel N",
     "$" KRO_RADAR_CHANNEL_ENV ", else none: index 1 is then published as channel 2", false,
     OnReload::NeedsRestart, slot<&HostSettings::radar_channel, parse_radar_channel> (), 0, 0},
    {"format", "output", "format", OptionKind::Text, "FORMAT", "Event records: json or text", "json", true,
     OnReload::ReopensOutput, slot<&HostSettings::format, parse_format> (), 0, 0},
    {"output", "output", "file", OptionKind::Path, "FILE",
     "Write event records to FILE instead of standard output; " HOST_NO_OUTPUT " writes no local records",
     "standard output", false, OnReload::ReopensOutput, slot<&HostSettings::output, parse_text> (), 0, 0},
    {"mqtt", "mqtt", "url", OptionKind::Text, "URL",
     "Also publish every event to the MQTT broker at mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://...; "
     "HOST1[:PORT1],HOST2[:PORT2],... lists a cluster's brokers, a lost or failed connection going on to "
     "the next",
     "none", false, OnReload::NeedsRestart, slot<&HostSettings::mqtt, parse_mqtt_url> (), 0, 0},
    {"mqtt-ca", "mqtt", "ca-file", OptionKind::Path, "FILE",
     "The CA certificates that an mqtts:// broker is checked against", "the system's", false,
     OnReload::NeedsRestart, slot<&HostSettings::mqtt_ca, parse_text> (), 0, 0},
    {"mqtt-password-file", "mqtt", "password-file", OptionKind::Path, "FILE",
     "Read the broker password of the URL's user from FILE", "$" CORVANE_MQTT_PASSWORD_ENV ", else none",
     false, OnReload::NeedsRestart, slot<&HostSettings::mqtt_password_file, parse_text> (), 0, 0},
    {"mqtt-client-id", "mqtt", "client-id", OptionKind::Text, "ID", "The MQTT client id",
     "corvane and 16 hex digits of a hash of the host name and the topic prefix", false,
     OnReload::NeedsRestart, slot<&HostSettings::mqtt_client_id, parse_client_id> (), 0, 0},
    {"mqtt-discovery", "mqtt", "discovery", OptionKind::Text, "PREFIX",
     "Offer every published event whose state is one boolean Data item to Home Assistant's MQTT "
     "discovery under PREFIX (Home Assistant's own: homeassistant)",
     "none", false, OnReload::NeedsRestart, slot<&HostSettings::mqtt_discovery, parse_discovery_prefix> (), 0,
     0},
    {"mqtt-cert", "mqtt", "cert-file", OptionKind::Path, "FILE",
     "The client certificate shown to an mqtts:// broker, with --mqtt-key", "none", false,
     OnReload::NeedsRestart, slot<&HostSettings::mqtt_cert, parse_text> (), 0, 0},
    {"mqtt-key", "mqtt", "key-file", OptionKind::Path, "FILE",
     "The private key of the client certificate, unencrypted", "none", false, OnReload::NeedsRestart,
     slot<&HostSettings::mqtt_key, parse_text> (), 0, 0},
    {"mqtt-qos", "mqtt", "qos", OptionKind::Number, "N",
     "The MQTT quality of service of every message: 0 at most once, 1 at least once, 2 exactly once",
     /* Not a value default: the file's commented defaults, uncommented, would set a QoS without a
      * broker URL, which is refused. */
     G_STRINGIFY (MQTT_DEFAULT_QOS), false, OnReload::NeedsRestart,
     slot<&HostSettings::mqtt_qos, parse_number> (), 0, 2},
    {"mqtt-filter", "mqtt", "filter", OptionKind::Text, "EXPR",
     "Publish only the events whose topic a concrete topic expression chooses, such as "
     "tns1:Device//.|tns1:VideoSource//. (| between alternatives, //. for a topic and all below it)",
     "every event", false, OnReload::NeedsRestart, slot<&HostSettings::mqtt_filter, parse_topic_filter> (), 0,
     0},
    {"mqtt-discovery-remove", nullptr, nullptr, OptionKind::Flag, nullptr,
     "Remove the device from Home Assistant for good and exit: clear its discovery config on the broker "
     "(--mqtt and --mqtt-discovery, or their keys in the file, say where), with the runner stopped. A "
     "stop, a restart or the radar service going away keep the device",
     nullptr, false, OnReload::NeedsRestart, slot<&HostSettings::mqtt_discovery_remove, parse_flag> (), 0, 0},
    {"version", nullptr, nullptr, OptionKind::Flag, nullptr, "Print the version and exit", nullptr, false,
     OnReload::NeedsRestart, slot<&HostSettings::version, parse_flag> (), 0, 0},
};

// The meanings end without a period because the --help text adds one after each.
const SignalRow kSignals[] = {
    {"SIGHUP", "Re-reads the configuration file. The output settings and the call timeout take effect "
               "at once (a changed or rotated output file is opened anew and receives a snapshot of every "
               "declared event); "
               "a change of any other setting is reported as needing a restart and left as it is. A "
               "file that cannot be read is reported and the running settings are kept, and so is the "
               "previous output when the new one cannot be opened or written"},
    {"SIGUSR1", "Writes a snapshot of every declared event with its current values"},
    {"SIGINT, SIGTERM",
     "The plugin withdraws its events and the runner exits 0 once the output has taken "
     "them, however slowly it takes them. An output that takes nothing for 500 ms is given "
     "up, with one line that counts what it lost, so that the runner exits within a second "
     "whatever it waits for; a second signal gives the output up at once"},
};

// Null for a name that is not in the table. The callers differ in what they make of that:
// on_option reports an unknown option, host_settings_store treats it as a programming error and
// host_settings_is_set answers false.
const OptionRow *find_row (const char *name)
{
  for (const OptionRow &row : kRows)
    if (g_strcmp0 (row.name, name) == 0)
      return &row;
  return nullptr;
}

// The group is part of the match, so two groups could use the same key. Rows without a group are
// passed over, which makes "version" under a known group an unknown key.
const OptionRow *find_key (const char *group, const char *key)
{
  for (const OptionRow &row : kRows)
    if (row.group != nullptr && g_strcmp0 (row.group, group) == 0 && g_strcmp0 (row.key, key) == 0)
      return &row;
  return nullptr;
}

bool known_group (const char *group)
{
  for (const char *const *g = kGroups; *g != nullptr; g++)
    if (g_strcmp0 (*g, group) == 0)
      return true;
  return false;
}

// What GLib hands to on_option as user data. It lives on the stack of host_settings_parse_args,
// which is long enough because the callbacks run before that function returns.
struct ParseState {
  HostSettings *settings;
};

gboolean on_option (const char *option_name, const char *value, gpointer data, GError **error)
{
  ParseState *state = static_cast<ParseState *> (data);
  // The entries have no short names, so GLib passes the long form with its two dashes: "--bus"
  // leaves "bus".
  const OptionRow *row = find_row (option_name + 2); /* "--name" */
  g_autoptr (GError) local = nullptr;
  if (row == nullptr) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "Unknown option %s", option_name);
    return FALSE;
  }
  /* Every value comes as given (so that GLib's message on one it cannot convert names no option):
   * a file name stays so, any other value is text in the locale's character set, made UTF-8. */
  g_autofree char *text = nullptr;
  if (value != nullptr && row->kind != OptionKind::Path) {
    text = g_locale_to_utf8 (value, -1, nullptr, nullptr, &local);
    if (text == nullptr) {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s: %s", option_name, local->message);
      return FALSE;
    }
  }
  // For a Path text is still null and the raw bytes of value are used; for a Flag both are null,
  // which parse_flag accepts.
  if (!row->slot.store (*row, text != nullptr ? text : value, *state->settings, &local)) {
    // The parsers know the value but not where it came from, so the option is named here:
    // "--mqtt-qos: 7 is not a number from 0 to 2".
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s: %s", option_name, local->message);
    return FALSE;
  }
  return TRUE;
}

// Adds the default and the place in the file to the row's sentence. For bus that is " (default
// system; [bus] address)", for config, which has no group, just the default; a row without a
// default text keeps the bare sentence.
std::string help_of (const OptionRow &row)
{
  std::string help = row.help;
  if (row.default_text != nullptr && row.group != nullptr)
    help += std::string (" (default ") + row.default_text + "; [" + row.group + "] " + row.key + ")";
  else if (row.default_text != nullptr)
    help += std::string (" (default ") + row.default_text + ")";
  return help;
}

/* Where each group and key stands in the text, and the first line that is none of a comment, a
 * group header or a key=value line. */
struct FileLayout {
  // The map sorts by group and key, not by place in the file, so the loader has to bring the
  // entries into line order itself.
  std::map<std::pair<std::string, std::string>, int> key_lines;
  // Lines count from 1, so 0 says that no bad line was found.
  int bad_line = 0;
  std::string bad_reason;
};

// The first complaint stays; a later one is dropped.
void fail_at (FileLayout &layout, int line, std::string reason)
{
  if (layout.bad_line == 0) {
    layout.bad_line = line;
    layout.bad_reason = std::move (reason);
  }
}

// Runs before GKeyFile reads the same text, because GKeyFile does not tell on which line a key
// stands and lets a repeated key silently replace the earlier one. The loop ends at the first bad
// line, so the layout is complete only when bad_line is 0.
FileLayout scan (const char *text)
{
  FileLayout layout;
  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  std::string group;
  bool group_known = false;
  for (int i = 0; lines[i] != nullptr && layout.bad_line == 0; i++) {
    const int number = i + 1;
    // A stripped copy: the header test below still needs the line with its own blanks and CR.
    g_autofree char *line = g_strstrip (g_strdup (lines[i]));
    if (line[0] == '\0' || line[0] == '#')
      continue;
    if (line[0] == '[') {
      size_t length = strlen (line);
      /* As GLib reads a header: nothing but blanks after the ], once the CR of a CR LF is gone. */
      std::string raw = lines[i];
      // A following element means that this line ended in LF. A CR at the very end of the text,
      // with no LF after it, is kept, and a header such as "[bus]" before it is refused.
      if (lines[i + 1] != nullptr && !raw.empty () && raw.back () == '\r')
        raw.pop_back ();
      // Without any ] rfind gives npos, and adding 1 wraps to 0. That does no harm, since the test
      // of the last character already refuses such a line.
      const size_t after = raw.rfind (']') + 1;
      if (line[length - 1] != ']' || raw.find_first_not_of (" \t", after) != std::string::npos) {
        fail_at (layout, number, "a group header must end with ]");
        continue;
      }
      // The line begins with [ and ends with ], so it has two characters or more and length - 2
      // cannot wrap. "[]" gives an empty name, which is no known group.
      group.assign (line + 1, length - 2);
      group_known = known_group (group.c_str ());
      if (!group_known) {
        std::string groups;
        for (const char *const *g = kGroups; *g != nullptr; g++)
          groups += std::string (groups.empty () ? "" : ", ") + *g;
        fail_at (layout, number,
                 "[" + message_value (group.c_str ()) + "]: unknown group (known: " + groups + ")");
      }
      continue;
    }
    // The first = divides the line, so a value may hold more of them: "address=unix:path=/run/bus"
    // has the key "address".
    const char *equals = strchr (line, '=');
    if (equals == nullptr) {
      fail_at (layout, number,
               "\"" + message_value (line) + "\" is neither a group, a key=value nor a comment");
      continue;
    }
    g_autofree char *key = g_strstrip (g_strndup (line, equals - line));
    // An empty group name does not get past the header check above, so empty here means that no
    // header has come yet.
    if (group.empty ()) {
      fail_at (layout, number, message_value (key) + ": a key before the first group");
      continue;
    }
    const std::string label = "[" + group + "] " + key;
    if (find_key (group.c_str (), key) == nullptr) {
      fail_at (layout, number, "[" + group + "] " + message_value (key) + ": unknown key");
      continue;
    }
    auto [place, fresh] = layout.key_lines.emplace (std::make_pair (group, std::string (key)), number);
    if (!fresh)
      fail_at (layout, number, label + ": set again (first on line " + std::to_string (place->second) + ")");
  }
  return layout;
}

} // namespace

// The rows are static, so pointers to them stay good for the whole run.
OptionTable host_options () { return {kRows, G_N_ELEMENTS (kRows)}; }

// A value of up to 80 bytes once escaped comes back whole. A hundred letters "a" become 64 of
// them, an ellipsis and "(100 bytes)"; the count is that of the value as given, before any
// escaping.
std::string message_value (const char *value)
{
  /* About the longest value that a reader takes in at a glance, measured as the line shows it:
   * with its control characters and stray bytes escaped. */
  constexpr size_t kShown = 80;
  /* What a longer one keeps, so that with its length it is no longer. */
  constexpr size_t kCut = 64;
  g_autoptr (GString) shown = g_string_new (nullptr);
  message_append_one_line (shown, value);
  if (shown->len <= kShown)
    return shown->str;
  /* Escaped anew a character at a time, so that neither a character nor an escape is cut in two. */
  g_string_truncate (shown, 0);
  // No test for the end of value is needed: its escaped form is longer than kShown, so kCut is
  // reached first. That holds only while kCut is not above kShown. The last piece may overshoot:
  // 63 bytes and a six-byte escape make 69.
  for (const char *p = value; shown->len < kCut;) {
    const gunichar u = g_utf8_get_char_validated (p, -1);
    // Both error values of the validator lie above the last code point, so this one comparison
    // also catches them and moves on by a single byte.
    const char *next = u < 0x110000 ? g_utf8_next_char (p) : p + 1;
    g_autofree char *one = g_strndup (p, static_cast<gsize> (next - p));
    message_append_one_line (shown, one);
    p = next;
  }
  return std::string (shown->str) + "\u2026 (" + std::to_string (strlen (value)) + " bytes)";
}

// Swaps each place where message quotes value for the short, escaped form. A message that does not
// contain the value comes back unchanged.
std::string message_with_value (const char *message, const char *value)
{
  std::string text = message;
  const std::string whole = value;
  const std::string shown = message_value (value);
  // An empty value would be found at every position, and replacing it would never move the search
  // on.
  if (whole.empty () || shown == whole)
    return text;
  // The search resumes behind the text just put in, so that is not searched again.
  for (size_t at = text.find (whole); at != std::string::npos; at = text.find (whole, at + shown.size ()))
    text.replace (at, whole.size (), shown);
  return text;
}

SignalTable host_signals () { return {kSignals, G_N_ELEMENTS (kSignals)}; }

const char *const *host_option_groups () { return kGroups; }

// A row without a group has no place in the file and gets its --name even when in_file is true.
std::string option_row_label (const OptionRow &row, bool in_file)
{
  if (in_file && row.group != nullptr)
    return std::string ("[") + row.group + "] " + row.key;
  return std::string ("--") + row.name;
}

gboolean host_settings_parse_args (int *argc, char ***argv, HostSettings &settings, GError **error)
{
  ParseState state = {&settings};
  std::vector<std::string> helps;
  std::vector<GOptionEntry> entries;
  // The entries keep pointers into these strings. If the vector grew, the characters of a short
  // string would move with it and the earlier entries would point at freed memory.
  helps.reserve (G_N_ELEMENTS (kRows));
  for (const OptionRow &row : kRows) {
    helps.push_back (help_of (row));
    // The FILENAME flag is set for every option with a value, not just for paths: it makes GLib
    // pass the bytes unconverted, and on_option converts those that are text.
    GOptionEntry entry = {row.name,
                          0,
                          row.kind == OptionKind::Flag ? G_OPTION_FLAG_NO_ARG : G_OPTION_FLAG_FILENAME,
                          G_OPTION_ARG_CALLBACK,
                          reinterpret_cast<gpointer> (on_option),
                          helps.back ().c_str (),
                          row.value_name};
    entries.push_back (entry);
  }
  // GLib reads the entries up to one with a null name.
  entries.push_back ({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});

  std::string description = "Signals:\n";
  for (const SignalRow &signal : kSignals)
    description += std::string ("  ") + signal.name + ": " + signal.meaning + ".\n";
  description += "\nSee corvane-host(1) and corvane-host.conf(5).";

  g_autoptr (GOptionContext) context = g_option_context_new ("- run a corvane plugin");
  // An own group, since that is how the pointer to state gets to the callbacks. The context takes
  // ownership of it, so it is not freed here.
  GOptionGroup *group = g_option_group_new ("corvane-host", "", "", &state, nullptr);
  g_option_group_add_entries (group, entries.data ());
  g_option_context_set_main_group (context, group);
  g_option_context_set_summary (context, "Loads a plugin, binds it to a D-Bus bus and writes its events "
                                         "as records, one per line.");
  g_option_context_set_description (context, description.c_str ());
  return g_option_context_parse (context, argc, argv, error);
}

gboolean host_settings_load_file (const char *path, HostSettings &settings, GError **error)
{
  g_autofree char *text = nullptr;
  gsize length = 0;
  g_autoptr (GError) local = nullptr;
  const std::string shown_path = message_value (path);
  if (!g_file_get_contents (path, &text, &length, &local)) {
    // The domain and code are passed on, so that a caller can tell a missing file from one that
    // cannot be read.
    g_set_error (error, local->domain, local->code, "%s: %s", shown_path.c_str (),
                 message_with_value (local->message, path).c_str ());
    return FALSE;
  }
  /* The text ends at a NUL for every reader after this: what follows would be dropped unsaid. */
  if (const char *nul = static_cast<const char *> (memchr (text, '\0', length))) {
    const long line = 1 + std::count (static_cast<const char *> (text), nul, '\n');
    g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
                 "%s:%ld: a NUL byte, which no setting holds", shown_path.c_str (), line);
    return FALSE;
  }
  return host_settings_load_text (path, text, settings, error);
}

// Goes in three steps: scan checks the lines and notes where the keys stand, GKeyFile unescapes
// the values, and the parsers of the rows check and store them. path is only named in messages;
// nothing is opened here.
gboolean host_settings_load_text (const char *path, const char *text, HostSettings &settings, GError **error)
{
  g_autoptr (GError) local = nullptr;
  const std::string shown_path = message_value (path);
  FileLayout layout = scan (text);
  if (layout.bad_line != 0) {
    g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s:%d: %s", shown_path.c_str (),
                 layout.bad_line, layout.bad_reason.c_str ());
    return FALSE;
  }
  g_autoptr (GKeyFile) file = g_key_file_new ();
  // The length of -1 makes GLib measure the text up to its NUL.
  if (!g_key_file_load_from_data (file, text, static_cast<gsize> (-1), G_KEY_FILE_NONE, &local)) {
    g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s: %s", shown_path.c_str (),
                 local->message);
    return FALSE;
  }

  // Collected apart from settings, which changes only after the last value has been accepted: a
  // file with one bad value changes nothing.
  HostSettings read;
  /* In the order of the file, so that the first bad line is the one reported. */
  std::vector<std::pair<int, const OptionRow *>> in_order;
  // find_key gives a row each time, because scan notes only the keys that it found with the same
  // call.
  for (const auto &[place, line] : layout.key_lines)
    in_order.emplace_back (line, find_key (place.first.c_str (), place.second.c_str ()));
  // A line holds one key, so the numbers are distinct and decide the order alone; the row pointers
  // are never compared.
  std::sort (in_order.begin (), in_order.end ());
  for (const auto &[line, row] : in_order) {
    g_autofree char *value = g_key_file_get_string (file, row->group, row->key, &local);
    /* A value with an escape it cannot read comes back with the error set. GLib's message on a
     * value that is not UTF-8 repeats all of it. */
    if (g_error_matches (local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING)) {
      g_clear_error (&local);
      g_set_error_literal (&local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING,
                           "the value is not UTF-8");
    }
    gboolean ok = value != nullptr && local == nullptr;
    // GLib has unescaped the value by now, so a blank written as \s at the end is dropped as well.
    if (ok)
      g_strchomp (value); /* trailing blanks are a slip, never part of a value */
    if (ok && value[0] == '\0')
      continue; /* an empty value leaves the default */
    if (ok && row->kind == OptionKind::Flag) {
      g_clear_pointer (&value, g_free);
      gboolean flag = g_key_file_get_boolean (file, row->group, row->key, &local);
      ok = local == nullptr;
      /* false is the unset flag's value: an overlay never turns a flag off. */
      if (ok && flag)
        ok = row->slot.store (*row, nullptr, read, &local);
    } else if (ok) {
      ok = row->slot.store (*row, value, read, &local);
    }
    // Serves twice: it begins the message when the value is refused, as in "x.conf:4: [mqtt] qos:
    // 7 is not a number from 0 to 2", and is kept as the origin of a value that was stored.
    const std::string origin =
        shown_path + ":" + std::to_string (line) + ": " + option_row_label (*row, true);
    if (!ok) {
      g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: %s", origin.c_str (),
                   local->message);
      return FALSE;
    }
    // A flag that the file sets to false has stored nothing and so gets no origin.
    if (row->slot.is_set (read))
      read.origins[row->name] = origin;
  }
  // The file's values win over those already in settings, so a caller that wants another value to
  // win has to lay it over afterwards.
  settings = host_settings_overlay (settings, read);
  return TRUE;
}

// Only set options with a place in the file are written, as the texts that were given.
// Command-line-only options and the origins are not part of the result.
std::string host_settings_to_file (const HostSettings &settings)
{
  /* GLib's writer escapes what its reader unescapes. */
  g_autoptr (GKeyFile) file = g_key_file_new ();
  for (const OptionRow &row : kRows)
    if (row.group != nullptr && row.slot.is_set (settings))
      g_key_file_set_string (file, row.group, row.key, row.slot.text (settings).c_str ());
  gsize length = 0;
  g_autofree char *text = g_key_file_to_data (file, &length, nullptr);
  return std::string (text, length);
}

HostSettings host_settings_overlay (const HostSettings &base, const HostSettings &over)
{
  HostSettings result = base;
  for (const OptionRow &row : kRows) {
    // The overlay would leave an unset value alone by itself; the test is here for the origins,
    // since an option that over does not set must keep the origin it has in base.
    if (!row.slot.is_set (over))
      continue;
    row.slot.overlay (result, over);
    auto origin = over.origins.find (row.name);
    if (origin != over.origins.end ())
      result.origins[row.name] = origin->second;
    else
      result.origins.erase (row.name);
  }
  return result;
}

// The defaults go through the same parsers as given values, so the plugin's path is made absolute
// here too. They get no origin. A default that its own parser refuses is a mistake in the table,
// and g_error ends the process.
HostSettings host_settings_defaults ()
{
  HostSettings defaults;
  for (const OptionRow &row : kRows) {
    g_autoptr (GError) error = nullptr;
    if (row.default_is_value && !row.slot.store (row, row.default_text, defaults, &error))
      g_error ("the default of --%s: %s", row.name, error->message);
  }
  return defaults;
}

// name must be one of the table's. For any other, GLib logs a critical message and FALSE comes
// back with error left unset, unlike a refused value. The origin is recorded only once the value
// is stored.
gboolean host_settings_store (const char *name, const char *text, const std::string &origin,
                              HostSettings &settings, GError **error)
{
  const OptionRow *row = find_row (name);
  g_return_val_if_fail (row != nullptr, FALSE);
  if (!row->slot.store (*row, text, settings, error))
    return FALSE;
  settings.origins[name] = origin;
  return TRUE;
}

// A name that is not in the table reads as not set.
bool host_settings_is_set (const HostSettings &settings, const char *name)
{
  const OptionRow *row = find_row (name);
  return row != nullptr && row->slot.is_set (settings);
}

// Values from the command line and defaults have no entry, and both are shown as the option's
// --name.
std::string host_settings_origin (const HostSettings &settings, const char *name)
{
  auto origin = settings.origins.find (name);
  if (origin != settings.origins.end ())
    return origin->second;
  return std::string ("--") + name;
}

// Only the values are compared, not their origins: a key that moved to another line of the file is
// no change.
bool host_settings_differ (const OptionRow &row, const HostSettings &a, const HostSettings &b)
{
  return row.slot.differ (a, b);
}
