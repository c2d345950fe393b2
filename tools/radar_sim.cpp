/* radar-sim: a stand-in for the radar service on D-Bus, driven line by line, that can also answer
 * badly on purpose so that the plugin's handling of a misbehaving service can be shown. */
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvane_version.h"
#include "radar_service_core.h"

namespace {

using radar_service::Reason;
using radar_service::Reply;

// The state that main and the callbacks share: main keeps it on its stack and passes its address
// as user_data to the method handler, the line reader, the wait timer, the signal sources and the
// closed handler. The pointers in it are borrowed; main's g_autoptr variables hold the references,
// and since Sim is declared before them it outlives them.
struct Sim {
  GDBusConnection *connection = nullptr;
  guint registration_id = 0;
  // No two entries share a name, because additions go through put_reason; find_reason and
  // command_remove rely on it by stopping at the first match.
  std::vector<Reason> reasons;
  // Looked up at each property read, so the reply command changes the answers from the next read
  // on and leaves the signals alone.
  Reply reply = Reply::kNormal;
  GDataInputStream *commands = nullptr;
  GCancellable *cancellable = nullptr;
  GMainLoop *loop = nullptr;
  // Counts every line read, blank and comment lines included, so that it matches the script. It is
  // 0 until the first line, which is what a complaint from the take_name in main shows.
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

// Reports a command that went wrong, with its line number, on stderr; the run goes on and the exit
// code stays as it is.
G_GNUC_PRINTF (2, 3) void complain (const Sim &sim, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  fprintf (stderr, "radar-sim: line %u: ", sim.line_number);
  vfprintf (stderr, format, args);
  va_end (args);
  fputc ('\n', stderr);
}

/* The commands, for --help and the help command. */
const struct {
  // Help text only: run_command compares the verbs itself, so a new command needs both an entry
  // here and a branch there.
  const char *usage;
  const char *what;
} kCommands[] = {
    {"set NAME STATE", "set a reason's state (on, off, true, false, 1, 0) and emit the signal"},
    {"add NAME CODE [STATE]", "add a reason with its code and emit the signal"},
    {"remove NAME", "remove a reason from the status"},
    {"emit CODE NAME STATE", "emit the signal as given, without changing the status"},
    {"drop, take", "release the name, own it again"},
    {"flap N", "release and own the name N times"},
    {"reply MODE", "answer the property read: normal, not-v, not-dict, bad-entry, negative, huge, empty, error"},
    {"wait MS", "wait MS milliseconds before the next command"},
    {"sync", "a round trip to the bus: everything emitted before has been routed"},
    {"echo TEXT", "print TEXT"},
    {"help", "print this list"},
    {"quit", "release the name and exit (so does the end of the input)"},
};

std::string command_list ()
{
  std::string text;
  for (const auto &command : kCommands) {
    // The column of 22 holds the longest usage, "add NAME CODE [STATE]" with 21 characters; a
    // longer one would push its description out of line.
    g_autofree char *line = g_strdup_printf ("  %-22s %s\n", command.usage, command.what);
    text += line;
  }
  return text;
}

const char *bool_text (bool value) { return value ? "true" : "false"; }

// Ignores ASCII case, so "ON" is true. On any other word it returns false and leaves *state alone,
// which lets callers preset a default.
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

// The whole text must be a decimal number within gint32: "-1" passes, while "2147483648", "4x" and
// " 4" are refused and leave *code alone.
bool parse_code (const char *text, gint32 *code)
{
  gint64 value = 0;
  if (!g_ascii_string_to_signed (text, 10, G_MININT32, G_MAXINT32, &value, nullptr))
    return false;
  *code = static_cast<gint32> (value);
  return true;
}

// The match is exact, case included. The pointer goes into the vector, so it holds only until a
// reason is added or removed.
Reason *find_reason (Sim &sim, const char *name)
{
  for (Reason &reason : sim.reasons)
    if (reason.name == name)
      return &reason;
  return nullptr;
}

// Overwrites a reason of the same name in its place, which keeps names unique: "A=1,B=2,A=3:on"
// ends as A with code 3 and on, then B with code 2 and off.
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
  // The list replaces what was there, defaults included. After a failure it holds the items parsed
  // so far, so the caller must not use it; main exits.
  reasons.clear ();
  g_auto (GStrv) items = g_strsplit (text, ",", -1);
  for (char **item = items; *item != nullptr; item++) {
    g_strstrip (*item);
    // Empty items are skipped, so a doubled or trailing comma does no harm.
    if (**item == '\0')
      continue;
    // Splits at the first "=" only, so a name cannot contain one. Spaces are trimmed around the
    // whole item but not around the "=": "A= 1" fails in parse_code.
    g_auto (GStrv) name_rest = g_strsplit (*item, "=", 2);
    if (name_rest[0] == nullptr || name_rest[1] == nullptr || *name_rest[0] == '\0') {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "bad reason \"%s\": expected NAME=CODE[:STATE]", *item);
      return false;
    }
    // Without a ":" code_state[1] is the terminating null and the state stays false: "Blockage=1"
    // is off, "Blockage=1:on" is on.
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

/* GDBus answers every other call itself (unknown interfaces, properties and methods, Set of the
 * read-only property): what reaches here is a Properties.Get of FailureStatus or a GetAll. */
void on_method_call (GDBusConnection *, const char *, const char *, const char *, const char *method_name,
                     GVariant *, GDBusMethodInvocation *invocation, gpointer user_data)
{
  // Runs from the main loop on the thread that runs the commands, so reasons and reply need no
  // lock, and a read that arrives during a command is answered after it.
  Sim &sim = *static_cast<Sim *> (user_data);
  radar_service::answer_properties_call (invocation, method_name, sim.reasons, sim.reply);
}

/* Name requests are made synchronously so that the next command runs only once the bus has
 * given or taken the name. Returns false when the bus's policy refuses the name to this user: no
 * later request can get it. */
bool take_name (Sim &sim)
{
  // Only the policy's refusal returns false. After any other failure the commands go on, and a
  // later take can try again.
  g_autoptr (GError) error = nullptr;
  guint32 result = radar_service::request_name (sim.connection, &error);
  if (result == radar_service::kPrimaryOwner) {
    // A refused call also sets error, so this case must be tested before the general one below.
    say ("owned %s", radar_bus::kServiceName);
  } else if (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    fprintf (stderr,
             "radar-sim: the bus refuses %s to this user: on the system bus its policy %s lets only the user "
             "%s own it; run radar-sim as that user (runuser -u %s -- radar-sim ...)\n",
             radar_bus::kServiceName, RADAR_SIM_POLICY_FILE, RADAR_SIM_POLICY_USER, RADAR_SIM_POLICY_USER);
    return false;
  } else if (error != nullptr) {
    complain (sim, "RequestName failed: %s", error->message);
  } else if (result == radar_service::kAlreadyOwner) {
    complain (sim, "%s is already ours", radar_bus::kServiceName);
  } else {
    // The request does not queue, so the name will not come to us by itself when its owner lets
    // go; another take is needed.
    complain (sim, "%s is owned by another connection", radar_bus::kServiceName);
  }
  return true;
}

// Gives up the name only: the object stays registered and the connection open, so emit still sends
// signals afterwards.
void drop_name (Sim &sim)
{
  g_autoptr (GError) error = nullptr;
  guint32 result = radar_service::release_name (sim.connection, &error);
  if (result == radar_service::kReleased)
    say ("released %s", radar_bus::kServiceName);
  else if (error != nullptr)
    complain (sim, "ReleaseName failed: %s", error->message);
  else
    complain (sim, "%s is not ours", radar_bus::kServiceName);
}

/* Emitted from the connection that owns the name, with no destination: a broadcast, as the
 * service sends it. */
void emit_failure (Sim &sim, gint32 code, const char *name, bool state)
{
  g_autoptr (GError) error = nullptr;
  if (!radar_service::emit_failure (sim.connection, code, name, state, &error)) {
    complain (sim, "could not emit %s: %s", radar_bus::kFailureSignal, error->message);
    return;
  }
  // Printed once the connection has accepted the signal, which does not yet mean that the bus has
  // routed it; sync waits for that.
  say ("emitted %d %s %s", code, name, bool_text (state));
}

// Blocks the main loop until the bus answers, and prints nothing on success.
void bus_round_trip (Sim &sim)
{
  g_autoptr (GError) error = nullptr;
  if (!radar_service::round_trip (sim.connection, &error))
    complain (sim, "sync failed: %s", error->message);
}

// Declared ahead because the calls form a ring: read_next_command, on_line_read, run_command,
// command_wait, resume_after_wait and back to read_next_command.
void read_next_command (Sim &sim);

gboolean resume_after_wait (gpointer user_data)
{
  read_next_command (*static_cast<Sim *> (user_data));
  // The timer must fire once only: a second run would start another read while one is still
  // pending on the stream.
  return G_SOURCE_REMOVE;
}

// Only asks the loop to stop: the caller carries on until it returns, and main then cleans up and
// returns exit_code. A later call overwrites the code of an earlier one.
void finish (Sim &sim, int exit_code)
{
  sim.exit_code = exit_code;
  g_main_loop_quit (sim.loop);
}

// low and high count the verb too, and the message takes it off again: add passes 3 and 4 and is
// said to take 2 to 3 arguments. Commands call this before they index words.
bool word_count_is (const Sim &sim, GStrv words, guint low, guint high)
{
  guint count = g_strv_length (words);
  if (count >= low && count <= high)
    return true;
  complain (sim, "\"%s\" takes %u to %u arguments", words[0], low - 1, high - 1);
  return false;
}

/* A CODE word and a STATE word (none: false); complains about a bad one. */
bool parse_code_and_state (const Sim &sim, const char *code_word, const char *state_word, gint32 *code,
                           bool *state)
{
  if (!parse_code (code_word, code)) {
    complain (sim, "bad code \"%s\"", code_word);
    return false;
  }
  // With no state word *state is not written, so the caller has to set it to false beforehand.
  if (state_word != nullptr && !parse_state (state_word, state)) {
    complain (sim, "bad state \"%s\"", state_word);
    return false;
  }
  return true;
}

void command_set (Sim &sim, GStrv words)
{
  bool state = false;
  if (!word_count_is (sim, words, 3, 3))
    return;
  // The name and the state are both checked before anything changes, so a bad line leaves the
  // status as it was and emits nothing.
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
  // Emitted even when the state was already the one asked for. The name is read from the list
  // entry, which stays valid because nothing changes the list in between.
  emit_failure (sim, reason->code, reason->name.c_str (), state);
}

void command_add (Sim &sim, GStrv words)
{
  gint32 code = 0;
  bool state = false;
  // With three words, words[3] is the null that ends the array and the state is off. This also
  // holds for a reason that exists: "add Fog 4 on" followed by "add Fog 5" leaves Fog with code 5
  // and off.
  if (!word_count_is (sim, words, 3, 4) || !parse_code_and_state (sim, words[2], words[3], &code, &state))
    return;
  put_reason (sim.reasons, words[1], code, state);
  emit_failure (sim, code, words[1], state);
}

void command_remove (Sim &sim, GStrv words)
{
  if (!word_count_is (sim, words, 2, 2))
    return;
  for (auto it = sim.reasons.begin (); it != sim.reasons.end (); ++it)
    if (it->name == words[1]) {
      // erase invalidates the iterator, so the loop must end here. No signal goes out for a
      // removal.
      sim.reasons.erase (it);
      return;
    }
  complain (sim, "no reason \"%s\"", words[1]);
}

void command_emit (Sim &sim, GStrv words)
{
  gint32 code = 0;
  bool state = false;
  // The code comes before the name here, the other way round from add. The name need not be in the
  // status, so a signal for an unknown reason can be sent.
  if (!word_count_is (sim, words, 4, 4) || !parse_code_and_state (sim, words[1], words[3], &code, &state))
    return;
  emit_failure (sim, code, words[2], state);
}

void command_reply (Sim &sim, GStrv words)
{
  if (!word_count_is (sim, words, 2, 2))
    return;
  if (!radar_service::reply_from_name (words[1], &sim.reply))
    complain (sim, "unknown reply mode \"%s\"", words[1]);
}

/* Returns false when the name was refused for good. */
bool command_flap (Sim &sim, GStrv words)
{
  guint64 cycles = 0;
  if (!word_count_is (sim, words, 2, 2))
    return true;
  // "flap 0" is refused. A bad count returns true, because false would end the program.
  if (!g_ascii_string_to_unsigned (words[1], 10, 1, 100000, &cycles, nullptr)) {
    complain (sim, "bad cycle count \"%s\"", words[1]);
    return true;
  }
  // Both calls wait for the bus, so "flap 3" makes six calls in a row and the main loop stands
  // still meanwhile: property reads, SIGTERM and SIGINT are handled only afterwards.
  for (guint64 i = 0; i < cycles; i++) {
    drop_name (sim);
    if (!take_name (sim))
      return false;
  }
  return true;
}

/* Returns true when the wait has started: the next line is read when it ends. */
bool command_wait (Sim &sim, GStrv words)
{
  guint64 ms = 0;
  if (!word_count_is (sim, words, 2, 2))
    return false;
  // The upper bound is what g_timeout_add can take, so the cast below loses nothing.
  if (!g_ascii_string_to_unsigned (words[1], 10, 0, G_MAXUINT, &ms, nullptr)) {
    complain (sim, "bad wait \"%s\"", words[1]);
    return false;
  }
  // Waits in the main loop instead of sleeping, so property reads and signals are still served
  // during the wait.
  g_timeout_add (static_cast<guint> (ms), resume_after_wait, &sim);
  return true;
}

/* A name the policy refuses is an end: the service cannot be served. */
bool refused (Sim &sim)
{
  // The false is for run_command to return as its own result, so that no further line is read once
  // the loop has been told to stop.
  finish (sim, 1);
  return false;
}

/* Runs one command line; returns false when the next line must not be read now (wait, quit). */
bool run_command (Sim &sim, char *line)
{
  // A "#" starts a comment anywhere in the line, even within the text of echo: "echo a # b" prints
  // "a".
  char *comment = strchr (line, '#');
  if (comment != nullptr)
    *comment = '\0';
  g_strstrip (line);
  if (*line == '\0')
    return true;
  // Handled before the split so that the spacing within the text survives: "echo a   b" keeps its
  // three spaces. The test of line[4] keeps a word such as "echoes" from matching, and a bare
  // "echo" prints an empty line.
  if (g_str_has_prefix (line, "echo") && (line[4] == '\0' || g_ascii_isspace (line[4]))) {
    say ("%s", g_strchug (line + 4));
    return true;
  }
  // The line is stripped and not empty here, so words[0] is a real word. Any run of blanks
  // separates words, so a name with a space can be given through --reasons but not in a command.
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
    // A wrong number of words falls through to the final return, so only a refusal by the policy
    // ends the program.
    if (word_count_is (sim, words, 1, 1) && !take_name (sim))
      return refused (sim);
  } else if (g_str_equal (verb, "flap")) {
    if (!command_flap (sim, words))
      return refused (sim);
  } else if (g_str_equal (verb, "sync")) {
    if (word_count_is (sim, words, 1, 1))
      bus_round_trip (sim);
  } else if (g_str_equal (verb, "wait")) {
    // Negated: a wait that has started must hold back the next read, while a bad wait command goes
    // straight on to the next line.
    return !command_wait (sim, words);
  } else if (g_str_equal (verb, "help")) {
    if (word_count_is (sim, words, 1, 1)) {
      fputs (command_list ().c_str (), stdout);
      fflush (stdout);
    }
  } else if (g_str_equal (verb, "quit")) {
    if (!word_count_is (sim, words, 1, 1))
      return true;
    finish (sim, 0);
    return false;
  } else {
    complain (sim, "unknown command \"%s\" (help lists them)", verb);
  }
  return true;
}

// Handles one finished read and starts the next only when run_command allows it, so commands run
// strictly in order and one read at most is pending.
void on_line_read (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Sim &sim = *static_cast<Sim *> (user_data);
  g_autoptr (GError) error = nullptr;
  g_autofree char *line =
      g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source), result, nullptr, &error);
  // A null line without an error is the end of the input, which counts as a normal exit.
  if (line == nullptr) {
    // main cancels the read after the loop has ended; calling finish here would replace the exit
    // code already chosen with 1.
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
  // Counted before the command runs, so that complain names the line being run.
  sim.line_number++;
  if (run_command (sim, line))
    read_next_command (sim);
}

// Returns at once; the line arrives in on_line_read through the main loop, which serves property
// reads in the meantime.
void read_next_command (Sim &sim)
{
  g_data_input_stream_read_line_async (sim.commands, G_PRIORITY_DEFAULT, sim.cancellable, on_line_read, &sim);
}

gboolean on_stop_signal (gpointer user_data)
{
  finish (*static_cast<Sim *> (user_data), 0);
  // The source has to stay, since main removes it by its id; g_source_remove would complain about
  // one that is already gone.
  return G_SOURCE_CONTINUE;
}

// Losing the bus ends the run with 1. GDBus passes a null error when the close was not caused by
// one.
void on_connection_closed (GDBusConnection *, gboolean, GError *error, gpointer user_data)
{
  Sim &sim = *static_cast<Sim *> (user_data);
  fprintf (stderr, "radar-sim: bus connection closed%s%s\n", error != nullptr ? ": " : "",
           error != nullptr ? error->message : "");
  finish (sim, 1);
}

/* What to do when the bus cannot be reached: the error says only what failed. */
const char *bus_advice (const char *bus)
{
  if (g_str_equal (bus, "system"))
    return "is the system's dbus-daemon running? (--bus session or --bus ADDRESS for another bus)";
  if (g_str_equal (bus, "session"))
    return "run it under dbus-run-session (dbus-run-session -- radar-sim ...), or give --bus ADDRESS";
  return "is a dbus-daemon listening at that address? (--bus system or --bus session for the usual ones)";
}

GInputStream *open_commands (const char *script, GError **error)
{
  // FALSE leaves the standard input descriptor open when the stream goes. This branch cannot fail,
  // so an error from here always concerns the script.
  if (script == nullptr)
    return g_unix_input_stream_new (STDIN_FILENO, FALSE);
  g_autoptr (GFile) file = g_file_new_for_commandline_arg (script);
  return G_INPUT_STREAM (g_file_read (file, nullptr, error));
}

} // namespace

int main (int argc, char **argv)
{
  /* The command line in the environment's character set: a reason name need not be ASCII. */
  (void) setlocale (LC_CTYPE, "");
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
  const std::string description = "Commands, one a line on standard input or in the script (# starts a comment):\n" +
                                  command_list () + "\nSee radar-sim(1).\n";
  g_option_context_set_description (options, description.c_str ());
  g_autoptr (GError) error = nullptr;
  // A stray argument stops the run without setting error, hence the fallback text. Exit code 2
  // stands for a bad command line or script, 1 for trouble with the bus or while reading commands.
  if (!g_option_context_parse (options, &argc, &argv, &error) || argc > 1) {
    fprintf (stderr, "radar-sim: %s\n", error != nullptr ? error->message : "unexpected arguments");
    return 2;
  }
  if (version) {
    printf ("radar-sim %s\n", CORVANE_VERSION);
    return 0;
  }
  if (bus == nullptr)
    bus = g_strdup ("system");
  if (!g_str_equal (bus, "system") && !g_str_equal (bus, "session") && !g_dbus_is_address (bus)) {
    fprintf (stderr, "radar-sim: --bus: \"%s\" is neither system, session nor a D-Bus address\n", bus);
    return 2;
  }

  Sim sim;
  sim.reasons = radar_service::default_reasons ();
  if (reason_list != nullptr && !parse_reason_list (reason_list, sim.reasons, &error)) {
    fprintf (stderr, "radar-sim: --reasons: %s\n", error->message);
    return 2;
  }
  // Opened before the bus is contacted, so a wrong script path fails without the service ever
  // appearing.
  g_autoptr (GInputStream) input = open_commands (script, &error);
  if (input == nullptr) {
    fprintf (stderr, "radar-sim: --script: %s\n", error->message);
    return 2;
  }

  g_autoptr (GDBusConnection) connection = radar_service::connect (bus, &error);
  if (connection == nullptr) {
    fprintf (stderr, "radar-sim: cannot reach the bus: %s; %s\n", error->message, bus_advice (bus));
    return 1;
  }
  sim.connection = connection;
  // Must come before the name is taken: a client that reads the status as soon as the name appears
  // would otherwise find no object.
  sim.registration_id = radar_service::register_object (connection, on_method_call, &sim, &error);
  if (sim.registration_id == 0) {
    fprintf (stderr, "radar-sim: cannot export %s: %s\n", radar_bus::kObjectPath, error->message);
    return 1;
  }
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  g_autoptr (GDataInputStream) commands = g_data_input_stream_new (input);
  // Must be set before the loop runs, because the callbacks reach the loop, the cancellable and
  // the stream through sim.
  sim.loop = loop;
  sim.cancellable = cancellable;
  sim.commands = commands;
  gulong closed_handler = g_signal_connect (connection, "closed", G_CALLBACK (on_connection_closed), &sim);
  guint sigterm = g_unix_signal_add (SIGTERM, on_stop_signal, &sim);
  guint sigint = g_unix_signal_add (SIGINT, on_stop_signal, &sim);

  // Also true when another connection owns the name; the commands then run all the same, and a
  // take can get it later.
  if (take_name (sim)) {
    read_next_command (sim);
    g_main_loop_run (loop);
  } else {
    sim.exit_code = 1;
  }

  // Makes a read that is still pending complete with a cancelled error, for instance after a
  // signal or during a lost connection.
  g_cancellable_cancel (cancellable);
  g_source_remove (sigterm);
  g_source_remove (sigint);
  // Disconnected before the last loop iterations below, so that a close reported during shutdown
  // cannot change the exit code.
  g_signal_handler_disconnect (connection, closed_handler);
  // On a lost connection there is nothing left to flush.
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
