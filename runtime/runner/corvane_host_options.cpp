/* The option table and the readers of the command line and the configuration file built on it. */
#include "corvane_host_options.h"
#include "event_producer.h"
#include "kro_radar_settings.h"
#include "mqtt_config.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#ifndef CORVANE_DEFAULT_PLUGIN
// Used when the build defines no path. The runner makes a relative path absolute against the
// current directory, so this bare name is looked for there and not along the module loader's
// search path.
#define CORVANE_DEFAULT_PLUGIN "libradar_failure.so"
#endif

namespace {

// The two names must match exactly, case included. For all other text only the address syntax is
// checked, so a well-formed address that nothing listens on passes here and fails when the runner
// connects.
gboolean check_bus (const char *value, GError **error)
{
  if (g_strcmp0 (value, "system") == 0 || g_strcmp0 (value, "session") == 0 || g_dbus_is_address (value))
    return TRUE;
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
               "%s is neither system, session nor a D-Bus address", value);
  return FALSE;
}

// Only the verdict counts: the parsed number is dropped, the setting stays text, and the runner
// parses it again when it applies the channel.
gboolean check_radar_channel (const char *value, GError **error)
{
  int channel = 0;
  return kro_radar_parse_channel (value, &channel, error);
}

gboolean check_format (const char *value, GError **error)
{
  EventFormat format;
  if (event_format_parse (value, &format))
    return TRUE;
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "unknown format %s (json or text)", value);
  return FALSE;
}

gboolean check_mqtt_url (const char *value, GError **error)
{
  MqttUrl url;
  return mqtt_url_parse (value, url, error);
}

gboolean check_client_id (const char *value, GError **error)
{
  if (*value != '\0' && strlen (value) <= 65535 && g_utf8_validate (value, -1, nullptr))
    return TRUE;
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "a client id is 1 to 65535 bytes of UTF-8");
  return FALSE;
}

// Ends with a null pointer, which is what the loops over it stop at. A row in kRows whose group is
// not listed here could never be set from a file, because scan refuses the header first.
const char *const kGroups[] = {"bus", "plugin", "output", "mqtt", nullptr};

// One row drives the command line, the file, the help, the overlay and the reload comparison. Each
// row sets exactly one of its three member pointers (text, number, flag), and it must be the one
// that its kind calls for. A row without a group exists only on the command line. The two numbers
// are the inclusive range of a Number row and are 0 elsewhere; the check at the end is run for
// Text and Path only. The default is wording for the help here and sets no field.
const OptionRow kRows[] = {
    {"config", nullptr, nullptr, OptionKind::Path, "FILE", "Read the settings from FILE",
     CORVANE_DEFAULT_CONFIG, OnReload::NeedsRestart, &HostSettings::config, nullptr, nullptr, 0, 0, nullptr},
    {"bus", "bus", "address", OptionKind::Text, "BUS", "The bus: system, session, or a D-Bus address",
     "system", OnReload::NeedsRestart, &HostSettings::bus, nullptr, nullptr, 0, 0, check_bus},
    {"call-timeout", "bus", "call-timeout", OptionKind::Number, "MS",
     "How long a call to the plugin's service may take, in milliseconds", "5000", OnReload::Applied, nullptr,
     &HostSettings::call_timeout_ms, nullptr, 1, 3600000, nullptr},
    {"plugin", "plugin", "path", OptionKind::Path, "PATH", "The plugin to load", CORVANE_DEFAULT_PLUGIN,
     OnReload::NeedsRestart, &HostSettings::plugin, nullptr, nullptr, 0, 0, nullptr},
    {"radar-channel", "plugin", "radar-channel", OptionKind::Text, "N", "The radar channel number, 1 or more",
     "$" KRO_RADAR_CHANNEL_ENV ", else none", OnReload::NeedsRestart, &HostSettings::radar_channel, nullptr,
     nullptr, 0, 0, check_radar_channel},
    {"format", "output", "format", OptionKind::Text, "FORMAT", "Event records: json or text", "json",
     OnReload::Applied, &HostSettings::format, nullptr, nullptr, 0, 0, check_format},
    {"output", "output", "file", OptionKind::Path, "FILE",
     "Write event records to FILE instead of standard output; none writes no local records",
     "standard output", OnReload::Applied, &HostSettings::output, nullptr, nullptr, 0, 0, nullptr},
    {"mqtt", "mqtt", "url", OptionKind::Text, "URL",
     "Also publish every event to the MQTT broker at mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://...", "none",
     OnReload::NeedsRestart, &HostSettings::mqtt, nullptr, nullptr, 0, 0, check_mqtt_url},
    {"mqtt-ca", "mqtt", "ca-file", OptionKind::Path, "FILE",
     "The CA certificates that an mqtts:// broker is checked against", "the system's", OnReload::NeedsRestart,
     &HostSettings::mqtt_ca, nullptr, nullptr, 0, 0, nullptr},
    {"mqtt-password-file", "mqtt", "password-file", OptionKind::Path, "FILE",
     "Read the broker password of the URL's user from FILE", "$" CORVANE_MQTT_PASSWORD_ENV ", else none",
     OnReload::NeedsRestart, &HostSettings::mqtt_password_file, nullptr, nullptr, 0, 0, nullptr},
    {"mqtt-client-id", "mqtt", "client-id", OptionKind::Text, "ID", "The MQTT client id",
     "corvane-host-, the host name, / and the topic prefix", OnReload::NeedsRestart,
     &HostSettings::mqtt_client_id, nullptr, nullptr, 0, 0, check_client_id},
    {"version", nullptr, nullptr, OptionKind::Flag, nullptr, "Print the version and exit", nullptr,
     OnReload::NeedsRestart, nullptr, nullptr, &HostSettings::version, 0, 0, nullptr},
};

// The meanings have no closing full stop, since the help text adds one after each.
const SignalRow kSignals[] = {
    {"SIGHUP", "Re-reads the configuration file. The output settings and the call timeout take effect "
               "at once (a changed or rotated output file is opened anew and receives a snapshot of every "
               "declared event); "
               "a change of any other setting is reported as needing a restart and left as it is. A "
               "file that cannot be read is reported and the running settings are kept, and so is the "
               "previous output when the new one cannot be opened or written"},
    {"SIGUSR1", "Writes a snapshot of every declared event with its current values"},
    {"SIGINT, SIGTERM", "The plugin withdraws its events and the runner exits 0, within a second whatever it "
                        "waits for (records the output does not take by then are dropped, with one line)"},
};

// Takes the name without its dashes. The result points into the static table, so it stays valid
// and nobody frees it.
const OptionRow *find_row (const char *name)
{
  for (const OptionRow &row : kRows)
    if (g_strcmp0 (row.name, name) == 0)
      return &row;
  return nullptr;
}

// Rows without a group are passed over, so --config and --version have no counterpart in the file.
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

// The whole text has to be a decimal number within the row's range, both ends included: for
// call-timeout 1 and 3600000 are taken, while 0, 3600001 and "5s" are refused. GLib's own error is
// not asked for, as the message below names the range.
gboolean parse_number (const OptionRow &row, const char *text, long *number, GError **error)
{
  gint64 value = 0;
  if (!g_ascii_string_to_signed (text, 10, row.min, row.max, &value, nullptr)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s is not a number from %ld to %ld", text,
                 row.min, row.max);
    return FALSE;
  }
  *number = static_cast<long> (value);
  return TRUE;
}

/* Stores one value given as text into its field, checked. */
gboolean store_text (const OptionRow &row, const char *value, HostSettings &settings, GError **error)
{
  // The kind alone decides which member pointer is followed, so a row whose kind and pointer
  // disagree would go through a null member pointer.
  switch (row.kind) {
  case OptionKind::Text:
  case OptionKind::Path:
    // Checked before the assignment, so a refused value leaves the field as it was.
    if (row.check != nullptr && !row.check (value, error))
      return FALSE;
    settings.*row.text = value;
    return TRUE;
  case OptionKind::Number: {
    long number = 0;
    if (!parse_number (row, value, &number, error))
      return FALSE;
    settings.*row.number = number;
    return TRUE;
  }
  // The value is not looked at, and for an option without an argument there is none. That fits the
  // command line, where naming the flag is enough; text such as "false" must not come this way, as
  // it would switch the flag on.
  case OptionKind::Flag:
    settings.*row.flag = true;
    return TRUE;
  }
  return FALSE;
}

// Carries the target settings through GLib's untyped callback pointer. It lives on the stack of
// host_settings_parse_args, which is long enough because the callbacks run only during the parse
// there.
struct ParseState {
  HostSettings *settings;
};

// GLib calls this once for each option it meets, so an option given twice keeps the later value.
gboolean on_option (const char *option_name, const char *value, gpointer data, GError **error)
{
  ParseState *state = static_cast<ParseState *> (data);
  // The entries are registered without short names, so the name always begins with two dashes and
  // skipping two characters is enough.
  const OptionRow *row = find_row (option_name + 2); /* "--name" */
  g_autoptr (GError) local = nullptr;
  if (row == nullptr) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "Unknown option %s", option_name);
    return FALSE;
  }
  // The error goes to a local first, to be passed on with the option in front: "--format: unknown
  // format xml (json or text)".
  if (!store_text (*row, value, *state->settings, &local)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s: %s", option_name, local->message);
    return FALSE;
  }
  return TRUE;
}

// For call-timeout the help ends in "(default 5000; [bus] call-timeout)", for config just in the
// default, and version, which has no default text, keeps its plain help.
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
  // Keyed by group and key, so its own order is alphabetical and not that of the file; the line
  // number is the value.
  std::map<std::pair<std::string, std::string>, int> key_lines;
  // Lines count from 1, so 0 means that no bad line was found.
  int bad_line = 0;
  std::string bad_reason;
};

void fail_at (FileLayout &layout, int line, std::string reason)
{
  if (layout.bad_line == 0) {
    layout.bad_line = line;
    layout.bad_reason = std::move (reason);
  }
}

// Runs before GKeyFile, which would quietly accept unknown names and let the last of repeated keys
// win. It stops at the first bad line. A group may be opened more than once, but a key repeated
// across its parts is still caught, since the map is keyed by the group's name.
FileLayout scan (const char *text)
{
  FileLayout layout;
  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  std::string group;
  bool group_known = false;
  for (int i = 0; lines[i] != nullptr && layout.bad_line == 0; i++) {
    const int number = i + 1;
    // Works on a copy, as g_strstrip edits in place. It also takes off the carriage return of a
    // file with CRLF line ends.
    g_autofree char *line = g_strstrip (g_strdup (lines[i]));
    if (line[0] == '\0' || line[0] == '#')
      continue;
    if (line[0] == '[') {
      size_t length = strlen (line);
      if (line[length - 1] != ']') {
        fail_at (layout, number, "a group header must end with ]");
        continue;
      }
      // The brackets are cut off: "[bus]" has length 5, so 3 characters are taken from the second
      // on. A lone "[" has failed the test above, so the length is at least 2 here; "[]" gives an
      // empty name, which is then unknown.
      group.assign (line + 1, length - 2);
      group_known = known_group (group.c_str ());
      if (!group_known) {
        std::string groups;
        for (const char *const *g = kGroups; *g != nullptr; g++)
          groups += std::string (groups.empty () ? "" : ", ") + *g;
        fail_at (layout, number, "[" + group + "]: unknown group (known: " + groups + ")");
      }
      continue;
    }
    // The first equals sign ends the key, so a value may contain more of them, as in
    // address=unix:path=/run/bus.
    const char *equals = strchr (line, '=');
    if (equals == nullptr) {
      fail_at (layout, number,
               std::string ("\"") + line + "\" is neither a group, a key=value nor a comment");
      continue;
    }
    g_autofree char *key = g_strstrip (g_strndup (line, equals - line));
    if (group.empty ()) {
      fail_at (layout, number, std::string (key) + ": a key before the first group");
      continue;
    }
    const std::string label = "[" + group + "] " + key;
    if (find_key (group.c_str (), key) == nullptr) {
      fail_at (layout, number, label + ": unknown key");
      continue;
    }
    auto [place, fresh] = layout.key_lines.emplace (std::make_pair (group, std::string (key)), number);
    if (!fresh)
      fail_at (layout, number, label + ": set again (first on line " + std::to_string (place->second) + ")");
  }
  return layout;
}

} // namespace

OptionTable host_options () { return {kRows, G_N_ELEMENTS (kRows)}; }

SignalTable host_signals () { return {kSignals, G_N_ELEMENTS (kSignals)}; }

const char *const *host_option_groups () { return kGroups; }

// Gives "[bus] address" for the file and "--bus" for the command line. A row without a group gets
// its option name in both cases.
std::string option_row_label (const OptionRow &row, bool in_file)
{
  if (in_file && row.group != nullptr)
    return std::string ("[") + row.group + "] " + row.key;
  return std::string ("--") + row.name;
}

// Options that were understood are removed from argc and argv, which is how the caller recognises
// a stray argument. On failure, settings may already hold the options that came before the bad
// one.
gboolean host_settings_parse_args (int *argc, char ***argv, HostSettings &settings, GError **error)
{
  ParseState state = {&settings};
  std::vector<std::string> helps;
  std::vector<GOptionEntry> entries;
  // The entries keep pointers into these strings. Without the reservation a growing vector would
  // move them and leave earlier pointers dangling.
  helps.reserve (G_N_ELEMENTS (kRows));
  for (const OptionRow &row : kRows) {
    helps.push_back (help_of (row));
    GOptionEntry entry = {row.name,
                          0,
                          row.kind == OptionKind::Flag ? G_OPTION_FLAG_NO_ARG : 0,
                          G_OPTION_ARG_CALLBACK,
                          reinterpret_cast<gpointer> (on_option),
                          helps.back ().c_str (),
                          row.value_name};
    // Keeps GLib from converting the value to UTF-8, so a path reaches its field with the bytes it
    // was given.
    if (row.kind == OptionKind::Path)
      entry.flags |= G_OPTION_FLAG_FILENAME;
    entries.push_back (entry);
  }
  // GLib reads the entries up to one whose long name is null.
  entries.push_back ({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});

  std::string description = "Signals:\n";
  for (const SignalRow &signal : kSignals)
    description += std::string ("  ") + signal.name + ": " + signal.meaning + ".\n";
  description += "\nSee corvane-host(1) and corvane-host.conf(5).";

  g_autoptr (GOptionContext) context = g_option_context_new ("- run a corvane plugin");
  GOptionGroup *group = g_option_group_new ("corvane-host", "", "", &state, nullptr);
  g_option_group_add_entries (group, entries.data ());
  // The context takes ownership of the group, so it is not freed separately.
  g_option_context_set_main_group (context, group);
  g_option_context_set_summary (context, "Loads a plugin, binds it to a D-Bus bus and writes its events "
                                         "as records, one per line.");
  g_option_context_set_description (context, description.c_str ());
  return g_option_context_parse (context, argc, argv, error);
}

// Values in the file replace those already in settings, and keys it lacks leave them alone. On
// each failure settings is untouched.
gboolean host_settings_load_file (const char *path, HostSettings &settings, GError **error)
{
  g_autofree char *text = nullptr;
  g_autoptr (GError) local = nullptr;
  if (!g_file_get_contents (path, &text, nullptr, &local)) {
    // Domain and code are kept while the path is added, because the caller tells a missing file
    // from other failures by them.
    g_set_error (error, local->domain, local->code, "%s: %s", path, local->message);
    return FALSE;
  }
  FileLayout layout = scan (text);
  if (layout.bad_line != 0) {
    g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s:%d: %s", path, layout.bad_line,
                 layout.bad_reason.c_str ());
    return FALSE;
  }
  g_autoptr (GKeyFile) file = g_key_file_new ();
  // A length of -1 means up to the terminating null, the same stretch of text that scan has gone
  // over.
  if (!g_key_file_load_from_data (file, text, static_cast<gsize> (-1), G_KEY_FILE_NONE, &local)) {
    g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s: %s", path, local->message);
    return FALSE;
  }

  // Values are gathered apart and merged at the end, so a bad value halfway through the file
  // changes nothing for the caller.
  HostSettings read;
  /* In the order of the file, so that the first bad line is the one reported. */
  std::vector<std::pair<int, const OptionRow *>> in_order;
  // find_key finds a row for each entry, since scan has already refused unknown keys.
  for (const auto &[place, line] : layout.key_lines)
    in_order.emplace_back (line, find_key (place.first.c_str (), place.second.c_str ()));
  // A line sets at most one key, so the line numbers differ and the row pointers are never
  // compared.
  std::sort (in_order.begin (), in_order.end ());
  for (const auto &[line, row] : in_order) {
    g_autofree char *value = g_key_file_get_string (file, row->group, row->key, &local);
    /* A value with an escape it cannot read comes back with the error set. */
    gboolean ok = value != nullptr && local == nullptr;
    if (ok)
      g_strchomp (value); /* trailing blanks are a slip, never part of a value */
    if (ok && value[0] == '\0')
      continue; /* an empty value leaves the default */
    if (ok && row->kind == OptionKind::Flag) {
      g_clear_pointer (&value, g_free);
      gboolean flag = g_key_file_get_boolean (file, row->group, row->key, &local);
      ok = local == nullptr;
      if (ok)
        read.*row->flag = flag;
    } else if (ok) {
      ok = store_text (*row, value, read, &local);
    }
    if (!ok) {
      // Reads for example "FILE:4: [output] format: unknown format xml (json or text)", with the
      // path in place of FILE.
      g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s:%d: %s: %s", path, line,
                   option_row_label (*row, true).c_str (), local->message);
      return FALSE;
    }
  }
  settings = host_settings_overlay (settings, read);
  return TRUE;
}

// Only what is set in over wins: 200 over 5000 gives 200, while an unset timeout keeps 5000. It
// follows that over can neither clear a value nor switch a flag off. A field that has no row in
// the table keeps the value from base.
HostSettings host_settings_overlay (const HostSettings &base, const HostSettings &over)
{
  HostSettings result = base;
  for (const OptionRow &row : kRows) {
    if (row.text != nullptr && (over.*row.text).has_value ())
      result.*row.text = over.*row.text;
    if (row.number != nullptr && (over.*row.number).has_value ())
      result.*row.number = over.*row.number;
    if (row.flag != nullptr && over.*row.flag)
      result.*row.flag = true;
  }
  return result;
}

// Compares what is stored and not what takes effect: a timeout left unset and one written out as
// 5000 count as different.
bool host_settings_differ (const OptionRow &row, const HostSettings &a, const HostSettings &b)
{
  if (row.text != nullptr)
    return a.*row.text != b.*row.text;
  if (row.number != nullptr)
    return a.*row.number != b.*row.number;
  return a.*row.flag != b.*row.flag;
}
