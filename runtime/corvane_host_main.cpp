/* corvane-host: loads a plugin, binds it to a D-Bus bus and the event output, and runs it until
 * SIGINT or SIGTERM. */
#include "corvane_plugin_host.h"
#include "kro_radar_settings.h"

#include <gio/gunixoutputstream.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gmodule.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <utility>

namespace {

// Codes 0 and 1 come from run; main returns 2 itself for a bad option, before the output is opened
// or the plugin loaded.
enum ExitCode { EXIT_OK = 0, EXIT_FAILURE_RUNTIME = 1, EXIT_BAD_OPTIONS = 2 };

using PluginCreateFunc = CorvanePlugin *(*) (gpointer host_context);
using PluginInitializeFunc = int (*) (CorvanePlugin *plugin, gpointer user_data);
using PluginDestroyFunc = void (*) (CorvanePlugin *plugin);

// The option parser fills these strings and this object owns them. A null field means that the
// option was not given, and main and run then choose the default.
struct Options {
  char *plugin = nullptr;
  char *bus = nullptr;
  char *radar_channel = nullptr;
  char *format = nullptr;
  char *output = nullptr;

  // g_free accepts null, so a parse that stopped early needs no special case.
  ~Options ()
  {
    g_free (plugin);
    g_free (bus);
    g_free (radar_channel);
    g_free (format);
    g_free (output);
  }
};

// Shared between run and the callbacks on signals, write failures and bus loss. The loop and the
// producer are borrowed from run, whose stack also holds this record.
struct Runner {
  GMainLoop *loop = nullptr;
  int exit_code = EXIT_OK;
  // Null until run has made the producer, which is why on_snapshot_signal tests it.
  EventProducer *producer = nullptr;
};

void fail (const char *format, ...) G_GNUC_PRINTF (1, 2);

void fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *text = g_strdup_vprintf (format, args);
  va_end (args);
  fprintf (stderr, "corvane-host: %s\n", text);
}

const char *level_name (GLogLevelFlags level)
{
  // The level is a bit mask that can carry flags such as the fatal one beside the level, so bits
  // are tested, the most severe first, instead of comparing for equality.
  if (level & G_LOG_LEVEL_ERROR)
    return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL)
    return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING)
    return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE)
    return "MESSAGE";
  if (level & G_LOG_LEVEL_INFO)
    return "INFO";
  return "DEBUG";
}

/* Control characters are escaped so that every message stays on its own line, whatever text from
 * outside it carries. */
void append_one_line (GString *line, const char *text)
{
  // The casts to unsigned char matter where char is signed: a UTF-8 byte such as 0xc3 would
  // otherwise be negative, count as below 0x20 and be escaped. A tab passes unchanged, while byte
  // 0x1b comes out as the four characters \x1b.
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\n')
      g_string_append (line, "\\n");
    else if (*p == '\r')
      g_string_append (line, "\\r");
    else if (static_cast<unsigned char> (*p) < 0x20 && *p != '\t')
      g_string_append_printf (line, "\\x%02x", static_cast<unsigned char> (*p));
    else
      g_string_append_c (line, *p);
  }
}

/* Debug and info lines without a domain are the plugin's and always shown; those of libraries
 * follow G_MESSAGES_DEBUG as usual. */
GLogWriterOutput write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  const char *domain = nullptr;
  const char *message = nullptr;
  // A negative length marks a null-terminated string. Fields with an explicit length are passed
  // over, because the values are used as C strings below.
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char *> (fields[i].value);
    else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      message = static_cast<const char *> (fields[i].value);
  }
  // Warnings and more severe levels skip this test, so they are written whatever G_MESSAGES_DEBUG
  // says. HANDLED is returned for a dropped line too, because nothing more is to be done with it.
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) && domain != nullptr &&
      g_log_writer_default_would_drop (level, domain))
    return G_LOG_WRITER_HANDLED;

  g_autoptr (GString) line = g_string_new (level_name (level));
  g_string_append (line, ": ");
  if (domain != nullptr)
    g_string_append_printf (line, "%s: ", domain);
  append_one_line (line, message != nullptr ? message : "");
  g_string_append_c (line, '\n');
  fputs (line->str, stderr);
  fflush (stderr);
  return G_LOG_WRITER_HANDLED;
}

// Stays installed after the first signal, so its id remains valid until SignalSources removes it;
// returning G_SOURCE_REMOVE would leave a stale id there.
gboolean on_quit_signal (gpointer data)
{
  g_main_loop_quit (static_cast<Runner *> (data)->loop);
  return G_SOURCE_CONTINUE;
}

// Runs from the main loop and not inside the signal handler itself, so it may allocate memory and
// write records.
gboolean on_snapshot_signal (gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  if (runner->producer != nullptr)
    event_producer_snapshot (runner->producer);
  return G_SOURCE_CONTINUE;
}

/* The stop and snapshot signals, for as long as the plugin runs. */
class SignalSources {
public:
  // The sources keep a pointer to runner, so runner must outlive this object; run declares it
  // earlier for that reason.
  explicit SignalSources (Runner &runner)
      : ids_{g_unix_signal_add (SIGINT, on_quit_signal, &runner),
             g_unix_signal_add (SIGTERM, on_quit_signal, &runner),
             g_unix_signal_add (SIGUSR1, on_snapshot_signal, &runner)}
  {
  }
  ~SignalSources () { remove (); }
  SignalSources (const SignalSources &) = delete;
  SignalSources &operator= (const SignalSources &) = delete;

  // May be called more than once: exchange sets each id to 0 as it is removed, so the destructor
  // does nothing after the explicit call in run.
  void remove ()
  {
    for (guint &id : ids_)
      if (id != 0)
        g_source_remove (std::exchange (id, 0));
  }

private:
  guint ids_[3];
};

// Called by the producer in the middle of a flush, so it just records the failure and asks the
// loop to stop. The plugin is then shut down by run in the usual order.
void on_write_failed (gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  runner->exit_code = EXIT_FAILURE_RUNTIME;
  g_main_loop_quit (runner->loop);
}

void on_bus_closed (GDBusConnection *, gboolean, GError *error, gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  // GDBus passes no error when the connection was closed on request, hence the substitute text.
  fail ("lost the bus connection: %s", error != nullptr ? error->message : "closed");
  runner->exit_code = EXIT_FAILURE_RUNTIME;
  g_main_loop_quit (runner->loop);
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  // Each entry holds the address of a field in options, so parsing writes straight into the
  // caller's object. Paths use the FILENAME kind, which keeps the file system's encoding, while
  // STRING values are converted to UTF-8.
  const GOptionEntry entries[] = {
      {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &options.plugin,
       "The plugin to load (default " CORVANE_DEFAULT_PLUGIN ")", "PATH"},
      {"bus", 0, 0, G_OPTION_ARG_STRING, &options.bus, "system (default), session, or a D-Bus address",
       "BUS"},
      {"radar-channel", 0, 0, G_OPTION_ARG_STRING, &options.radar_channel,
       "The radar channel number (default: $" KRO_RADAR_CHANNEL_ENV ", else none)", "N"},
      {"format", 0, 0, G_OPTION_ARG_STRING, &options.format, "Event records: json (default) or text",
       "FORMAT"},
      {"output", 0, 0, G_OPTION_ARG_FILENAME, &options.output,
       "Write event records to FILE instead of stdout", "FILE"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- run a corvane plugin");
  g_autoptr (GError) error = nullptr;

  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_set_description (
      context, "Events are written one record per line. SIGUSR1 writes a snapshot of every declared "
               "event; SIGINT and SIGTERM withdraw the events and stop.");
  if (!g_option_context_parse (context, argc, argv, &error)) {
    fail ("%s (see --help)", error->message);
    return FALSE;
  }
  // The parser removes the options it recognised from argv, so anything beyond the program name is
  // a stray argument.
  if (*argc > 1) {
    fail ("unexpected argument %s (see --help)", (*argv)[1]);
    return FALSE;
  }
  return TRUE;
}

// The command line wins over the environment variable: with --radar-channel 2 and a variable of 5,
// channel 2 is set. An empty value counts as given and goes to the parser; "no channel" is set
// when neither source exists. origin names the source in the error message.
gboolean apply_radar_channel (const Options &options)
{
  const char *setting = options.radar_channel;
  const char *origin = "--radar-channel";
  g_autoptr (GError) error = nullptr;
  int channel = 0;

  if (setting == nullptr) {
    setting = g_getenv (KRO_RADAR_CHANNEL_ENV);
    origin = KRO_RADAR_CHANNEL_ENV;
  }
  if (setting == nullptr) {
    kro_radar_set_channel (FALSE, 0);
    return TRUE;
  }
  if (!kro_radar_parse_channel (setting, &channel, &error)) {
    fail ("%s: %s", origin, error->message);
    return FALSE;
  }
  kro_radar_set_channel (TRUE, channel);
  return TRUE;
}

GOutputStream *open_output (const char *path)
{
  // Standard output is left open when the stream goes away; a file opened below belongs to its
  // stream and is closed with it.
  if (path == nullptr)
    return g_unix_output_stream_new (STDOUT_FILENO, FALSE);
  // An existing file is emptied here, before the plugin is loaded and the bus connected, so a
  // later start-up failure still leaves it empty.
  int fd = g_open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is copied at once because later library calls may change it.
    int saved = errno;
    fail ("cannot open %s: %s", path, g_strerror (saved));
    return nullptr;
  }
  return g_unix_output_stream_new (fd, TRUE);
}

// The caller owns the returned reference. For system and session it refers to GLib's shared
// connection, for an address to a private one, which needs the message bus flag to register itself
// with the bus.
GDBusConnection *connect_bus (const char *bus)
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = nullptr;

  if (g_strcmp0 (bus, "system") == 0)
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  else if (g_strcmp0 (bus, "session") == 0)
    connection = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, &error);
  else
    connection = g_dbus_connection_new_for_address_sync (
        bus,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  if (connection == nullptr) {
    fail ("cannot connect to the %s bus: %s", bus, error->message);
    return nullptr;
  }
  // The shared connections would by default end the process when the bus goes away. With that
  // turned off, on_bus_closed stops the loop and the plugin still gets its shutdown.
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

/* The module is closed only after the plugin is destroyed and everything referring to it is gone. */
struct Plugin {
  // The three function pointers lead into the module's code and are usable only while it stays
  // open.
  GModule *module = nullptr;
  PluginCreateFunc create = nullptr;
  PluginInitializeFunc initialize = nullptr;
  PluginDestroyFunc destroy = nullptr;

  ~Plugin () { g_clear_pointer (&module, g_module_close); }
};

gboolean load_plugin (const char *path, Plugin &plugin)
{
  // Tested first for a clear message, and because the module loader may otherwise try the same
  // path with a suffix added.
  if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    fail ("no plugin file %s", path);
    return FALSE;
  }
  plugin.module = g_module_open (path, static_cast<GModuleFlags> (G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (plugin.module == nullptr) {
    fail ("cannot load plugin %s: %s", path, g_module_error ());
    return FALSE;
  }
  // Pairs each exported name with the field that receives its address, so that one loop resolves
  // all three.
  const struct {
    const char *name;
    gpointer *address;
  } symbols[] = {
      {"plugin_create", reinterpret_cast<gpointer *> (&plugin.create)},
      {"plugin_initialize", reinterpret_cast<gpointer *> (&plugin.initialize)},
      {"plugin_destroy", reinterpret_cast<gpointer *> (&plugin.destroy)},
  };
  for (const auto &symbol : symbols)
    if (!g_module_symbol (plugin.module, symbol.name, symbol.address) || *symbol.address == nullptr) {
      fail ("%s is not a plugin: %s", path, g_module_error ());
      // Clearing the handle here keeps the destructor from closing the module a second time.
      g_clear_pointer (&plugin.module, g_module_close);
      return FALSE;
    }
  return TRUE;
}

/* Everything after the options are known. */
int run (const Options &options, const char *plugin_path, EventFormat format, const char *bus)
{
  Runner runner;
  // Declared ahead of the output, connection and producer: locals are destroyed in reverse order,
  // so the module is closed after those are released.
  Plugin plugin;
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  runner.loop = loop;
  /* Installed first: a stop request during start-up then waits for the loop instead of ending the
   * process with the default action. */
  SignalSources signals (runner);

  g_autoptr (GOutputStream) output = open_output (options.output);
  if (output == nullptr)
    return EXIT_FAILURE_RUNTIME;
  if (!load_plugin (plugin_path, plugin))
    return EXIT_FAILURE_RUNTIME;

  g_autoptr (GDBusConnection) connection = connect_bus (bus);
  if (connection == nullptr)
    return EXIT_FAILURE_RUNTIME;

  g_autoptr (EventProducer) producer = event_producer_new (output, format);
  runner.producer = producer;
  event_producer_set_write_failed_func (producer, on_write_failed, &runner);
  // The connection may be GLib's shared one and outlive this function, while runner is on the
  // stack. Each return from here on therefore disconnects the handler first.
  gulong closed_handler = g_signal_connect (connection, "closed", G_CALLBACK (on_bus_closed), &runner);

  // The plugin may use this record until it is destroyed, so the paths below call destroy before
  // they return.
  CorvaneHost host = {connection, producer, CORVANE_HOST_CALL_TIMEOUT_MS};
  CorvanePlugin *instance = plugin.create (&host);
  if (instance == nullptr) {
    fail ("plugin %s could not be created", plugin_path);
    g_signal_handler_disconnect (connection, closed_handler);
    return EXIT_FAILURE_RUNTIME;
  }
  if (!plugin.initialize (instance, nullptr)) {
    fail ("plugin %s failed to initialise", plugin_path);
    plugin.destroy (instance);
    g_signal_handler_disconnect (connection, closed_handler);
    return EXIT_FAILURE_RUNTIME;
  }

  /* A round trip: the name watch's match rule and owner query have reached the bus. */
  g_autoptr (GVariant) bus_id = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, CORVANE_HOST_CALL_TIMEOUT_MS, nullptr, nullptr);
  // Printed after the round trip has ended, whether or not it succeeded: bus_id is not examined
  // and a failed call does not stop the start-up.
  fprintf (stderr, "corvane-host: ready\n");
  fflush (stderr);
  g_main_loop_run (loop);

  // From here no signal callback can touch the producer, even if the shutdown iterates the main
  // context. Shutdown then withdraws the events while the plugin, producer and module all still
  // exist, and destroy follows it.
  signals.remove ();
  corvane_plugin_host_shutdown (instance);
  plugin.destroy (instance);
  g_signal_handler_disconnect (connection, closed_handler);
  // Read after the withdrawals. The producer is not attached to a main context here, so each
  // record is written at once and a failed write during shutdown still turns the code into 1.
  return runner.exit_code;
}

} // namespace

int main (int argc, char **argv)
{
  Options options;
  EventFormat format = EVENT_FORMAT_JSON;

  // Installed before anything else can log; GLib accepts a writer function once per process.
  g_log_set_writer_func (write_log, nullptr, nullptr);
  /* A reader that goes away must not kill us before the plugin has withdrawn its events. */
  signal (SIGPIPE, SIG_IGN);

  if (!parse_options (&argc, &argv, options))
    return EXIT_BAD_OPTIONS;
  // A rejected name leaves format unchanged, and without the option JSON stays in force.
  if (options.format != nullptr && !event_format_parse (options.format, &format)) {
    fail ("unknown format %s (json or text)", options.format);
    return EXIT_BAD_OPTIONS;
  }
  const char *bus = options.bus != nullptr ? options.bus : "system";
  // This checks the form of the address only; whether a bus answers there is found out by
  // connect_bus, and failing there gives exit code 1 instead of 2.
  if (g_strcmp0 (bus, "system") != 0 && g_strcmp0 (bus, "session") != 0 && !g_dbus_is_address (bus)) {
    fail ("--bus: %s is neither system, session nor a D-Bus address", bus);
    return EXIT_BAD_OPTIONS;
  }
  if (!apply_radar_channel (options))
    return EXIT_BAD_OPTIONS;

  /* An absolute path, so that the module loader does not search for it. */
  g_autofree char *plugin_path =
      g_canonicalize_filename (options.plugin != nullptr ? options.plugin : CORVANE_DEFAULT_PLUGIN, nullptr);
  return run (options, plugin_path, format, bus);
}
