/* radar-sim: a stand-in for the radar service on D-Bus, driven line by line, that can also answer
 * badly on purpose so that the plugin's handling of a misbehaving service can be shown. */
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "radar_bus.h"

namespace {

enum class ReplyMode { Normal, NotV, NotDict, BadEntry, Negative, Huge, Empty, Error };

struct ReplyModeName {
  const char *name;
  ReplyMode mode;
};

constexpr ReplyModeName kReplyModes[] = {
    {"normal", ReplyMode::Normal},      {"not-v", ReplyMode::NotV},        {"not-dict", ReplyMode::NotDict},
    {"bad-entry", ReplyMode::BadEntry}, {"negative", ReplyMode::Negative}, {"huge", ReplyMode::Huge},
    {"empty", ReplyMode::Empty},        {"error", ReplyMode::Error},
};

/* Names of the extra entries that the malformed modes put first in the dictionary, so that the
 * plugin has to get past them to reach the ordinary reasons. */
constexpr char kGarbledName[] = "Garbled";
constexpr char kNegativeName[] = "Negative";
constexpr char kHugeName[] = "Huge";

/* What the "error" reply mode answers the property read with. */
constexpr char kUnavailableError[] = "com.brov.Radar1.Error.Unavailable";

struct Reason {
  std::string name;
  gint32 code;
  bool state;
};

struct Sim {
  GDBusConnection *connection = nullptr;
  guint registration_id = 0;
  bool owned = false;
  std::vector<Reason> reasons;
  ReplyMode reply_mode = ReplyMode::Normal;
  GDataInputStream *commands = nullptr;
  GCancellable *cancellable = nullptr;
  GMainLoop *loop = nullptr;
  guint line_number = 0;
  int exit_code = 0;
};

/* Our own events go to stdout, one line each, flushed at once: tests and the demo read them
 * through a pipe as they happen. */
G_GNUC_PRINTF (1, 2) void say (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vfprintf (stdout, format, args);
  va_end (args);
  fputc ('\n', stdout);
  fflush (stdout);
}

G_GNUC_PRINTF (2, 3) void complain (const Sim &sim, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  fprintf (stderr, "radar-sim: line %u: ", sim.line_number);
  vfprintf (stderr, format, args);
  va_end (args);
  fputc ('\n', stderr);
}

const char *bool_text (bool value) { return value ? "true" : "false"; }

bool parse_state (const char *text, bool *state)
{
  static const char *const truths[] = {"1", "true", "on"};
  static const char *const falsehoods[] = {"0", "false", "off"};
  for (const char *word : truths)
    if (g_ascii_strcasecmp (text, word) == 0) {
      *state = true;
      return true;
    }
  for (const char *word : falsehoods)
    if (g_ascii_strcasecmp (text, word) == 0) {
      *state = false;
      return true;
    }
  return false;
}

bool parse_code (const char *text, gint32 *code)
{
  gint64 value = 0;
  if (!g_ascii_string_to_signed (text, 10, G_MININT32, G_MAXINT32, &value, nullptr))
    return false;
  *code = static_cast<gint32> (value);
  return true;
}

Reason *find_reason (Sim &sim, const char *name)
{
  for (Reason &reason : sim.reasons)
    if (reason.name == name)
      return &reason;
  return nullptr;
}

void put_reason (std::vector<Reason> &reasons, const char *name, gint32 code, bool state)
{
  for (Reason &reason : reasons)
    if (reason.name == name) {
      reason.code = code;
      reason.state = state;
      return;
    }
  reasons.push_back ({name, code, state});
}

/* NAME=CODE[:STATE],... ; an empty list gives an empty dictionary. */
bool parse_reason_list (const char *text, std::vector<Reason> &reasons, GError **error)
{
  reasons.clear ();
  g_auto (GStrv) items = g_strsplit (text, ",", -1);
  for (char **item = items; *item != nullptr; item++) {
    g_strstrip (*item);
    if (**item == '\0')
      continue;
    g_auto (GStrv) name_rest = g_strsplit (*item, "=", 2);
    if (name_rest[0] == nullptr || name_rest[1] == nullptr || *name_rest[0] == '\0') {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "bad reason \"%s\": expected NAME=CODE[:STATE]", *item);
      return false;
    }
    g_auto (GStrv) code_state = g_strsplit (name_rest[1], ":", 2);
    gint32 code = 0;
    bool state = false;
    if (!parse_code (code_state[0], &code) ||
        (code_state[1] != nullptr && !parse_state (code_state[1], &state))) {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "bad reason \"%s\": expected NAME=CODE[:STATE]", *item);
      return false;
    }
    put_reason (reasons, name_rest[0], code, state);
  }
  return true;
}

/* The "a{sv}" dictionary that the current reply mode serves; a floating reference. */
GVariant *build_failure_status (const Sim &sim, ReplyMode mode)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  if (mode == ReplyMode::Empty)
    return g_variant_builder_end (&builder);
  switch (mode) {
  case ReplyMode::BadEntry:
    g_variant_builder_add (&builder, "{sv}", kGarbledName, g_variant_new ("(is)", 4, "on"));
    break;
  case ReplyMode::Negative:
    g_variant_builder_add (&builder, "{sv}", kNegativeName, g_variant_new ("(ib)", -1, TRUE));
    break;
  case ReplyMode::Huge:
    g_variant_builder_add (&builder, "{sv}", kHugeName, g_variant_new ("(ib)", G_MAXINT32, TRUE));
    break;
  default:
    break;
  }
  for (const Reason &reason : sim.reasons)
    g_variant_builder_add (&builder, "{sv}", reason.name.c_str (),
                           g_variant_new ("(ib)", reason.code, reason.state));
  return g_variant_builder_end (&builder);
}

/* GDBus checks the replies that go through g_dbus_method_invocation_return_value against the
 * property's type, which would stop the malformed ones; a reply message built by hand is sent as
 * it is. Takes the invocation. */
void send_raw_reply (Sim &sim, GDBusMethodInvocation *invocation, GVariant *body)
{
  g_autoptr (GDBusMessage) reply =
      g_dbus_message_new_method_reply (g_dbus_method_invocation_get_message (invocation));
  g_dbus_message_set_body (reply, body);
  g_autoptr (GError) error = nullptr;
  if (!g_dbus_connection_send_message (sim.connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       &error))
    fprintf (stderr, "radar-sim: could not send a reply: %s\n", error->message);
  g_object_unref (invocation);
}

void answer_failure_status (Sim &sim, GDBusMethodInvocation *invocation)
{
  switch (sim.reply_mode) {
  case ReplyMode::Error:
    g_dbus_method_invocation_return_dbus_error (invocation, kUnavailableError, "Failure status unavailable");
    return;
  case ReplyMode::NotV:
    send_raw_reply (sim, invocation, g_variant_new ("(s)", "no variant here"));
    return;
  case ReplyMode::NotDict: {
    const char *names[] = {"Interference", "Blockage"};
    GVariant *list = g_variant_new_strv (names, G_N_ELEMENTS (names));
    send_raw_reply (sim, invocation, g_variant_new ("(v)", list));
    return;
  }
  default:
    send_raw_reply (sim, invocation, g_variant_new ("(v)", build_failure_status (sim, sim.reply_mode)));
    return;
  }
}

void handle_properties_call (Sim &sim, const char *method_name, GVariant *parameters,
                             GDBusMethodInvocation *invocation)
{
  if (g_strcmp0 (method_name, "Get") == 0 && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ss)"))) {
    const char *interface_name = nullptr;
    const char *property_name = nullptr;
    g_variant_get (parameters, "(&s&s)", &interface_name, &property_name);
    if (g_strcmp0 (interface_name, radar_bus::kInterface) != 0) {
      g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                             "No such interface \"%s\"", interface_name);
      return;
    }
    if (g_strcmp0 (property_name, radar_bus::kFailureStatus) != 0) {
      g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                                             "No such property \"%s\"", property_name);
      return;
    }
    answer_failure_status (sim, invocation);
    return;
  }
  if (g_strcmp0 (method_name, "GetAll") == 0 && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(s)"))) {
    const char *interface_name = nullptr;
    g_variant_get (parameters, "(&s)", &interface_name);
    if (g_strcmp0 (interface_name, radar_bus::kInterface) != 0) {
      g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                             "No such interface \"%s\"", interface_name);
      return;
    }
    GVariantBuilder all;
    g_variant_builder_init (&all, G_VARIANT_TYPE ("a{sv}"));
    g_variant_builder_add (&all, "{sv}", radar_bus::kFailureStatus,
                           build_failure_status (sim, ReplyMode::Normal));
    g_dbus_method_invocation_return_value (invocation, g_variant_new ("(a{sv})", &all));
    return;
  }
  if (g_strcmp0 (method_name, "Set") == 0) {
    g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY,
                                           "Property \"%s\" is read-only", radar_bus::kFailureStatus);
    return;
  }
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                         "No such method \"%s\"", method_name);
}

void on_method_call (GDBusConnection *, const char *, const char *, const char *interface_name,
                     const char *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer user_data)
{
  Sim &sim = *static_cast<Sim *> (user_data);
  if (g_strcmp0 (interface_name, radar_bus::kPropertiesInterface) == 0) {
    handle_properties_call (sim, method_name, parameters, invocation);
    return;
  }
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                         "No such method \"%s\"", method_name);
}

/* get_property is left NULL so that Properties.Get reaches on_method_call. */
const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

bool register_object (Sim &sim, GError **error)
{
  g_autoptr (GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (radar_bus::kIntrospection, error);
  if (node == nullptr)
    return false;
  sim.registration_id = g_dbus_connection_register_object (
      sim.connection, radar_bus::kObjectPath, g_dbus_node_info_lookup_interface (node, radar_bus::kInterface),
      &kVTable, &sim, nullptr, error);
  return sim.registration_id != 0;
}

/* Name requests are made synchronously so that the next command runs only once the bus has
 * given or taken the name. */
bool call_bus (Sim &sim, const char *method, GVariant *parameters, const char *reply_type, guint32 *result)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
      sim.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, G_VARIANT_TYPE (reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    complain (sim, "%s failed: %s", method, error->message);
    return false;
  }
  if (result != nullptr)
    g_variant_get (reply, "(u)", result);
  return true;
}

void take_name (Sim &sim)
{
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  constexpr guint32 kAlreadyOwner = 4;
  guint32 result = 0;
  if (!call_bus (sim, "RequestName", g_variant_new ("(su)", radar_bus::kServiceName, kDoNotQueue), "(u)",
                 &result))
    return;
  if (result == kPrimaryOwner) {
    sim.owned = true;
    say ("owned %s", radar_bus::kServiceName);
  } else if (result == kAlreadyOwner) {
    complain (sim, "%s is already ours", radar_bus::kServiceName);
  } else {
    complain (sim, "%s is owned by another connection", radar_bus::kServiceName);
  }
}

void drop_name (Sim &sim)
{
  constexpr guint32 kReleased = 1;
  guint32 result = 0;
  if (!call_bus (sim, "ReleaseName", g_variant_new ("(s)", radar_bus::kServiceName), "(u)", &result))
    return;
  if (result == kReleased) {
    sim.owned = false;
    say ("released %s", radar_bus::kServiceName);
  } else {
    complain (sim, "%s is not ours", radar_bus::kServiceName);
  }
}

/* Emitted from the connection that owns the name, with no destination: a broadcast, as the
 * service sends it. */
void emit_failure (Sim &sim, gint32 code, const char *name, bool state)
{
  g_autoptr (GError) error = nullptr;
  if (!g_dbus_connection_emit_signal (sim.connection, nullptr, radar_bus::kObjectPath, radar_bus::kInterface,
                                      radar_bus::kFailureSignal, g_variant_new ("(isb)", code, name, state),
                                      &error)) {
    complain (sim, "could not emit %s: %s", radar_bus::kFailureSignal, error->message);
    return;
  }
  say ("emitted %d %s %s", code, name, bool_text (state));
}

void bus_round_trip (Sim &sim)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
      sim.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    complain (sim, "sync failed: %s", error->message);
}

void read_next_command (Sim &sim);

gboolean resume_after_wait (gpointer user_data)
{
  read_next_command (*static_cast<Sim *> (user_data));
  return G_SOURCE_REMOVE;
}

void finish (Sim &sim, int exit_code)
{
  sim.exit_code = exit_code;
  g_main_loop_quit (sim.loop);
}

bool word_count_is (const Sim &sim, GStrv words, guint low, guint high)
{
  guint count = g_strv_length (words);
  if (count >= low && count <= high)
    return true;
  complain (sim, "\"%s\" takes %u to %u arguments", words[0], low - 1, high - 1);
  return false;
}

void command_set (Sim &sim, GStrv words)
{
  bool state = false;
  if (!word_count_is (sim, words, 3, 3))
    return;
  Reason *reason = find_reason (sim, words[1]);
  if (reason == nullptr) {
    complain (sim, "no reason \"%s\" (add it first)", words[1]);
    return;
  }
  if (!parse_state (words[2], &state)) {
    complain (sim, "bad state \"%s\"", words[2]);
    return;
  }
  reason->state = state;
  emit_failure (sim, reason->code, reason->name.c_str (), state);
}

void command_add (Sim &sim, GStrv words)
{
  gint32 code = 0;
  bool state = false;
  if (!word_count_is (sim, words, 3, 4))
    return;
  if (!parse_code (words[2], &code)) {
    complain (sim, "bad code \"%s\"", words[2]);
    return;
  }
  if (words[3] != nullptr && !parse_state (words[3], &state)) {
    complain (sim, "bad state \"%s\"", words[3]);
    return;
  }
  put_reason (sim.reasons, words[1], code, state);
  emit_failure (sim, code, words[1], state);
}

void command_remove (Sim &sim, GStrv words)
{
  if (!word_count_is (sim, words, 2, 2))
    return;
  for (auto it = sim.reasons.begin (); it != sim.reasons.end (); ++it)
    if (it->name == words[1]) {
      sim.reasons.erase (it);
      return;
    }
  complain (sim, "no reason \"%s\"", words[1]);
}

void command_emit (Sim &sim, GStrv words)
{
  gint32 code = 0;
  bool state = false;
  if (!word_count_is (sim, words, 4, 4))
    return;
  if (!parse_code (words[1], &code)) {
    complain (sim, "bad code \"%s\"", words[1]);
    return;
  }
  if (!parse_state (words[3], &state)) {
    complain (sim, "bad state \"%s\"", words[3]);
    return;
  }
  emit_failure (sim, code, words[2], state);
}

void command_reply (Sim &sim, GStrv words)
{
  if (!word_count_is (sim, words, 2, 2))
    return;
  for (const ReplyModeName &entry : kReplyModes)
    if (g_strcmp0 (entry.name, words[1]) == 0) {
      sim.reply_mode = entry.mode;
      return;
    }
  complain (sim, "unknown reply mode \"%s\"", words[1]);
}

void command_flap (Sim &sim, GStrv words)
{
  guint64 cycles = 0;
  if (!word_count_is (sim, words, 2, 2))
    return;
  if (!g_ascii_string_to_unsigned (words[1], 10, 1, 100000, &cycles, nullptr)) {
    complain (sim, "bad cycle count \"%s\"", words[1]);
    return;
  }
  for (guint64 i = 0; i < cycles; i++) {
    drop_name (sim);
    take_name (sim);
  }
}

/* Returns true when the wait has started: the next line is read when it ends. */
bool command_wait (Sim &sim, GStrv words)
{
  guint64 ms = 0;
  if (!word_count_is (sim, words, 2, 2))
    return false;
  if (!g_ascii_string_to_unsigned (words[1], 10, 0, G_MAXUINT, &ms, nullptr)) {
    complain (sim, "bad wait \"%s\"", words[1]);
    return false;
  }
  g_timeout_add (static_cast<guint> (ms), resume_after_wait, &sim);
  return true;
}

/* Runs one command line; returns false when the next line must not be read now (wait, quit). */
bool run_command (Sim &sim, char *line)
{
  char *comment = strchr (line, '#');
  if (comment != nullptr)
    *comment = '\0';
  g_strstrip (line);
  if (*line == '\0')
    return true;
  if (g_str_has_prefix (line, "echo") && (line[4] == '\0' || g_ascii_isspace (line[4]))) {
    say ("%s", g_strchug (line + 4));
    return true;
  }
  g_auto (GStrv) words = g_regex_split_simple ("\\s+", line, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
  const char *verb = words[0];
  if (g_str_equal (verb, "set")) {
    command_set (sim, words);
  } else if (g_str_equal (verb, "add")) {
    command_add (sim, words);
  } else if (g_str_equal (verb, "remove")) {
    command_remove (sim, words);
  } else if (g_str_equal (verb, "emit")) {
    command_emit (sim, words);
  } else if (g_str_equal (verb, "reply")) {
    command_reply (sim, words);
  } else if (g_str_equal (verb, "drop")) {
    if (word_count_is (sim, words, 1, 1))
      drop_name (sim);
  } else if (g_str_equal (verb, "take")) {
    if (word_count_is (sim, words, 1, 1))
      take_name (sim);
  } else if (g_str_equal (verb, "flap")) {
    command_flap (sim, words);
  } else if (g_str_equal (verb, "sync")) {
    if (word_count_is (sim, words, 1, 1))
      bus_round_trip (sim);
  } else if (g_str_equal (verb, "wait")) {
    return !command_wait (sim, words);
  } else if (g_str_equal (verb, "quit")) {
    if (!word_count_is (sim, words, 1, 1))
      return true;
    finish (sim, 0);
    return false;
  } else {
    complain (sim, "unknown command \"%s\"", verb);
  }
  return true;
}

void on_line_read (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Sim &sim = *static_cast<Sim *> (user_data);
  g_autoptr (GError) error = nullptr;
  g_autofree char *line =
      g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source), result, nullptr, &error);
  if (line == nullptr) {
    if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return;
    if (error != nullptr) {
      fprintf (stderr, "radar-sim: could not read commands: %s\n", error->message);
      finish (sim, 1);
      return;
    }
    finish (sim, 0);
    return;
  }
  sim.line_number++;
  if (run_command (sim, line))
    read_next_command (sim);
}

void read_next_command (Sim &sim)
{
  g_data_input_stream_read_line_async (sim.commands, G_PRIORITY_DEFAULT, sim.cancellable, on_line_read, &sim);
}

gboolean on_stop_signal (gpointer user_data)
{
  finish (*static_cast<Sim *> (user_data), 0);
  return G_SOURCE_CONTINUE;
}

void on_connection_closed (GDBusConnection *, gboolean, GError *error, gpointer user_data)
{
  Sim &sim = *static_cast<Sim *> (user_data);
  fprintf (stderr, "radar-sim: bus connection closed%s%s\n", error != nullptr ? ": " : "",
           error != nullptr ? error->message : "");
  finish (sim, 1);
}

GDBusConnection *open_bus (const char *bus, GError **error)
{
  GDBusConnection *connection = nullptr;
  if (g_str_equal (bus, "system"))
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
  else if (g_str_equal (bus, "session"))
    connection = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, error);
  else
    connection = g_dbus_connection_new_for_address_sync (
        bus,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
  if (connection != nullptr)
    g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

GInputStream *open_commands (const char *script, GError **error)
{
  if (script == nullptr)
    return g_unix_input_stream_new (STDIN_FILENO, FALSE);
  g_autoptr (GFile) file = g_file_new_for_commandline_arg (script);
  return G_INPUT_STREAM (g_file_read (file, nullptr, error));
}

} // namespace

int main (int argc, char **argv)
{
  g_autofree char *bus = nullptr;
  g_autofree char *script = nullptr;
  g_autofree char *reason_list = nullptr;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"bus", 0, 0, G_OPTION_ARG_STRING, &bus, "system (default), session or a D-Bus address", "BUS"},
      {"script", 0, 0, G_OPTION_ARG_FILENAME, &script, "read commands from FILE instead of stdin", "FILE"},
      {"reasons", 0, 0, G_OPTION_ARG_STRING, &reason_list,
       "the failure reasons served at start (default Interference=0,Blockage=1,Temperature=2,Saturation=3)",
       "NAME=CODE[:STATE],..."},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr (GOptionContext) options = g_option_context_new ("- simulated radar service");
  g_option_context_add_main_entries (options, entries, nullptr);
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (options, &argc, &argv, &error) || argc > 1) {
    fprintf (stderr, "radar-sim: %s\n", error != nullptr ? error->message : "unexpected arguments");
    return 2;
  }
  if (version) {
    printf ("radar-sim %s\n", RADAR_SIM_VERSION);
    return 0;
  }
  if (bus == nullptr)
    bus = g_strdup ("system");
  if (!g_str_equal (bus, "system") && !g_str_equal (bus, "session") && !g_dbus_is_address (bus)) {
    fprintf (stderr, "radar-sim: --bus: \"%s\" is neither system, session nor a D-Bus address\n", bus);
    return 2;
  }

  Sim sim;
  if (!parse_reason_list (reason_list != nullptr ? reason_list
                                                 : "Interference=0,Blockage=1,Temperature=2,Saturation=3",
                          sim.reasons, &error)) {
    fprintf (stderr, "radar-sim: --reasons: %s\n", error->message);
    return 2;
  }
  g_autoptr (GInputStream) input = open_commands (script, &error);
  if (input == nullptr) {
    fprintf (stderr, "radar-sim: --script: %s\n", error->message);
    return 2;
  }

  g_autoptr (GDBusConnection) connection = open_bus (bus, &error);
  if (connection == nullptr) {
    fprintf (stderr, "radar-sim: cannot reach the bus: %s\n", error->message);
    return 1;
  }
  sim.connection = connection;
  if (!register_object (sim, &error)) {
    fprintf (stderr, "radar-sim: cannot export %s: %s\n", radar_bus::kObjectPath, error->message);
    return 1;
  }
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  g_autoptr (GDataInputStream) commands = g_data_input_stream_new (input);
  sim.loop = loop;
  sim.cancellable = cancellable;
  sim.commands = commands;
  gulong closed_handler = g_signal_connect (connection, "closed", G_CALLBACK (on_connection_closed), &sim);
  guint sigterm = g_unix_signal_add (SIGTERM, on_stop_signal, &sim);
  guint sigint = g_unix_signal_add (SIGINT, on_stop_signal, &sim);

  take_name (sim);
  read_next_command (sim);
  g_main_loop_run (loop);

  g_cancellable_cancel (cancellable);
  g_source_remove (sigterm);
  g_source_remove (sigint);
  g_signal_handler_disconnect (connection, closed_handler);
  if (!g_dbus_connection_is_closed (connection)) {
    /* What was emitted last must leave before the connection goes. */
    (void) g_dbus_connection_flush_sync (connection, nullptr, nullptr);
    g_dbus_connection_unregister_object (connection, sim.registration_id);
  }
  /* Let the cancelled read report back before the stream goes. */
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  return sim.exit_code;
}
