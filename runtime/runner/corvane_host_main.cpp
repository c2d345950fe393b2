/* corvane-host: loads a plugin, binds it to a D-Bus bus and the event output, and runs it until
 * SIGINT or SIGTERM; SIGHUP re-reads its configuration file. */
#include "corvane_host_options.h"
#include "corvane_version.h"
#include "corvane_host_stop.h"
#include "corvane_host_systemd.h"
#include "corvane_plugin_host.h"
#include "kro_radar_settings.h"
#include "mqtt_sink.h"

#include <gio/gunixoutputstream.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gmodule.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace {

enum ExitCode { EXIT_OK = 0, EXIT_FAILURE_RUNTIME = 1, EXIT_BAD_OPTIONS = 2 };

/* The first wait before a start-up that left the plugin unsubscribed runs again. */
constexpr int kStartUpRetryMs = 1000;

using PluginCreateFunc = CorvanePlugin *(*) (gpointer host_context);
using PluginInitializeFunc = int (*) (CorvanePlugin *plugin, gpointer user_data);
using PluginDestroyFunc = void (*) (CorvanePlugin *plugin);

/* Where the settings come from: the command line over the environment over the file. */
struct SettingsSource {
  HostSettings command_line;
  const char *config_path;
  bool config_named; /* a missing file is an error only when it was named */
};

struct Runner {
  GMainLoop *loop = nullptr;
  int exit_code = EXIT_OK;
  EventProducer *producer = nullptr;
  const SettingsSource *source = nullptr;
  HostSettings settings;           /* as they are in effect */
  GOutputStream *output = nullptr; /* the producer's, for reopening */
  ServiceNotifier *notifier = nullptr;
  CorvaneHost *host = nullptr; /* the host library reads call_timeout_ms at every call */
  bool trying_output = false;  /* a reload's new output takes its first write */
};

/* Records are written once per loop iteration: they go out before any later line on stderr, so
 * that a reader of both sees them in the order they happened. Only from the thread that writes
 * records; a library's thread that logs leaves them alone. */
struct RecordsBeforeLogs {
  EventProducer *producer = nullptr;
  GThread *thread = nullptr;
};
RecordsBeforeLogs records_before_logs;

void flush_records ()
{
  if (records_before_logs.producer != nullptr && g_thread_self () == records_before_logs.thread)
    event_producer_flush (records_before_logs.producer);
}

/* For as long as the producer lives. */
class RecordsBeforeLogsScope {
public:
  explicit RecordsBeforeLogsScope (EventProducer *producer)
  {
    records_before_logs = {producer, g_thread_self ()};
  }
  ~RecordsBeforeLogsScope () { records_before_logs = {}; }
  RecordsBeforeLogsScope (const RecordsBeforeLogsScope &) = delete;
  RecordsBeforeLogsScope &operator= (const RecordsBeforeLogsScope &) = delete;
};
/* Where log records go: the journal when systemd connected stderr to it, else plain lines. */
struct LogState {
  bool journal = false;
  const char *plugin = nullptr; /* the loaded plugin's path, a field of every journal record */
} log_state;

void append_one_line (GString *line, const char *text);

/* One line of the runner's own on stderr, or a journal record of the priority, after the records
 * written so far. */
void say (const char *priority, const char *text)
{
  flush_records ();
  if (log_state.journal) {
    const GLogField fields[] = {
        {"MESSAGE", text, -1},
        {"PRIORITY", priority, -1},
        {"SYSLOG_IDENTIFIER", "corvane-host", -1},
    };
    if (write_to_journal (G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS (fields), nullptr, 0))
      return;
  }
  /* Its text can hold values from the command line or the configuration file. */
  g_autoptr (GString) line = g_string_new ("corvane-host: ");
  append_one_line (line, text);
  g_string_append_c (line, '\n');
  fputs (line->str, stderr);
  fflush (stderr);
}

void fail (const char *format, ...) G_GNUC_PRINTF (1, 2);

void fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *text = g_strdup_vprintf (format, args);
  va_end (args);
  say ("3", text);
}

const char *level_name (GLogLevelFlags level)
{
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

/* Control characters (C0, DEL and C1) and bytes that are not UTF-8 are escaped, so that every
 * message stays on its own line and no text from outside reaches a terminal as a control sequence. */
void append_one_line (GString *line, const char *text)
{
  for (const char *p = text; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char> (*p);
    if (c == '\n' || c == '\r') {
      g_string_append (line, c == '\n' ? "\\n" : "\\r");
      p++;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      g_string_append_printf (line, "\\x%02x", c);
      p++;
    } else if (c < 0x80) {
      g_string_append_c (line, *p++);
    } else {
      gunichar u = g_utf8_get_char_validated (p, -1);
      if (u == static_cast<gunichar> (-1) || u == static_cast<gunichar> (-2)) {
        g_string_append_printf (line, "\\x%02x", c);
        p++;
        continue;
      }
      const char *next = g_utf8_next_char (p);
      if (u <= 0x9f)
        g_string_append_printf (line, "\\u%04x", u);
      else
        g_string_append_len (line, p, next - p);
      p = next;
    }
  }
}

/* flush_records for the log writer: a failure is printed here, since logging it from inside the
 * writer would recurse (and GLib aborts on that). */
void flush_records_in_log_writer ()
{
  g_autoptr (GError) error = nullptr;
  if (records_before_logs.producer != nullptr && g_thread_self () == records_before_logs.thread &&
      !event_producer_flush_quietly (records_before_logs.producer, &error)) {
    g_autoptr (GString) failure = g_string_new ("WARNING: Could not write event record: ");
    append_one_line (failure, error->message);
    g_string_append_c (failure, '\n');
    fputs (failure->str, stderr);
  }
}

/* Debug and info lines without a domain are the plugin's and always shown; those of libraries
 * follow G_MESSAGES_DEBUG as usual. */
GLogWriterOutput write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  const char *domain = nullptr;
  const char *message = nullptr;
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char *> (fields[i].value);
    else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      message = static_cast<const char *> (fields[i].value);
  }
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) && domain != nullptr &&
      g_log_writer_default_would_drop (level, domain))
    return G_LOG_WRITER_HANDLED;

  flush_records_in_log_writer ();
  if (log_state.journal) {
    const GLogField extra[] = {
        {"SYSLOG_IDENTIFIER", "corvane-host", -1},
        {"CORVANE_PLUGIN", log_state.plugin != nullptr ? log_state.plugin : "", -1},
    };
    if (write_to_journal (level, fields, n_fields, extra, log_state.plugin != nullptr ? 2 : 1))
      return G_LOG_WRITER_HANDLED;
  }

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

/* SIGINT and SIGTERM, from the stop thread. */
gboolean on_stop (gpointer data)
{
  g_main_loop_quit (static_cast<Runner *> (data)->loop);
  return G_SOURCE_REMOVE;
}

gboolean on_snapshot_signal (gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  if (runner->producer != nullptr)
    event_producer_snapshot (runner->producer);
  return G_SOURCE_CONTINUE;
}

gboolean on_reload_signal (gpointer data);

/* The snapshot and reload signals, for as long as the plugin runs (the stop ones have a thread). */
class SignalSources {
public:
  explicit SignalSources (Runner &runner)
      : ids_{g_unix_signal_add (SIGUSR1, on_snapshot_signal, &runner),
             g_unix_signal_add (SIGHUP, on_reload_signal, &runner)}
  {
  }
  ~SignalSources () { remove (); }
  SignalSources (const SignalSources &) = delete;
  SignalSources &operator= (const SignalSources &) = delete;

  void remove ()
  {
    for (guint &id : ids_)
      if (id != 0)
        g_source_remove (std::exchange (id, 0));
  }

private:
  guint ids_[2];
};

/* A signal handler connected for as long as the guard lives. */
class HandlerGuard {
public:
  HandlerGuard (gpointer instance, const char *signal, GCallback callback, gpointer data)
      : instance_ (instance), id_ (g_signal_connect (instance, signal, callback, data))
  {
  }
  ~HandlerGuard () { g_signal_handler_disconnect (instance_, id_); }
  HandlerGuard (const HandlerGuard &) = delete;
  HandlerGuard &operator= (const HandlerGuard &) = delete;

private:
  gpointer instance_;
  gulong id_;
};

void on_write_failed (gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  if (runner->trying_output)
    return; /* the reload goes back to the previous output */
  runner->exit_code = EXIT_FAILURE_RUNTIME;
  g_main_loop_quit (runner->loop);
}

void on_bus_closed (GDBusConnection *, gboolean, GError *error, gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  fail ("lost the bus connection: %s", error != nullptr ? error->message : "closed");
  runner->exit_code = EXIT_FAILURE_RUNTIME;
  g_main_loop_quit (runner->loop);
}

/* The settings from the file, the environment and the command line; the message names where a bad
 * value stands. */
gboolean read_settings (const SettingsSource &source, HostSettings &settings, GError **error)
{
  HostSettings merged;
  g_autoptr (GError) local = nullptr;
  if (!host_settings_load_file (source.config_path, merged, &local)) {
    if (source.config_named || !g_error_matches (local, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_propagate_error (error, g_steal_pointer (&local));
      return FALSE;
    }
    g_clear_error (&local);
  }
  gboolean has_channel = FALSE;
  int channel = 0;
  if (!kro_radar_channel_from_environment (&has_channel, &channel, error))
    return FALSE;
  if (has_channel)
    merged.radar_channel = std::to_string (channel);
  settings = host_settings_overlay (merged, source.command_line);
  return TRUE;
}

void apply_radar_channel (const HostSettings &settings)
{
  int channel = 0;
  if (settings.radar_channel.has_value () &&
      kro_radar_parse_channel (settings.radar_channel->c_str (), &channel, nullptr))
    kro_radar_set_channel (TRUE, channel);
  else
    kro_radar_set_channel (FALSE, 0);
}

EventFormat format_of (const HostSettings &settings)
{
  EventFormat format = EVENT_FORMAT_JSON;
  if (settings.format.has_value ())
    (void) event_format_parse (settings.format->c_str (), &format);
  return format;
}

/* "--output none": no local records (the broker has them). */
bool is_no_output (const std::optional<std::string> &file) { return file.has_value () && *file == "none"; }

/* At start a file is begun anew; reopened on SIGHUP, it is appended to, so that nothing is lost.
 * Nothing here or later waits for a reader for good: a FIFO is opened without blocking and, at start
 * (stop given), its reader is waited for where a stop request is seen; pipes are written through a
 * non-blocking open file description of our own, so that a write waits in poll, which the stop
 * cancels. NULL when the output cannot be opened or a stop came first. */
GOutputStream *open_output (const std::optional<std::string> &file, bool append,
                            const StopThread *stop = nullptr)
{
  if (!file.has_value ()) {
    GStatBuf standard;
    if (fstat (STDOUT_FILENO, &standard) == 0 && S_ISFIFO (standard.st_mode)) {
      int own = g_open ("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
      if (own >= 0)
        return g_unix_output_stream_new (own, TRUE);
    }
    return g_unix_output_stream_new (STDOUT_FILENO, FALSE);
  }
  const char *path = file->c_str ();
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = g_open (path, flags, 0644);
  for (bool told = false; fd < 0 && errno == ENXIO && stop != nullptr && !stop->requested ();) {
    if (!told) {
      g_autofree char *text = g_strdup_printf ("waiting for a reader of %s", path);
      say ("5", text);
      told = true;
    }
    g_usleep (20 * 1000);
    fd = g_open (path, flags, 0644);
  }
  if (fd < 0) {
    int saved = errno;
    if (stop == nullptr || !stop->requested ())
      fail ("cannot open %s: %s", path, g_strerror (saved));
    return nullptr;
  }
  return g_unix_output_stream_new (fd, TRUE);
}

GDBusConnection *connect_bus (const char *bus, GCancellable *cancellable)
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = nullptr;

  if (g_strcmp0 (bus, "system") == 0)
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, cancellable, &error);
  else if (g_strcmp0 (bus, "session") == 0)
    connection = g_bus_get_sync (G_BUS_TYPE_SESSION, cancellable, &error);
  else
    connection = g_dbus_connection_new_for_address_sync (
        bus,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
  if (connection == nullptr) {
    if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      fail ("cannot connect to the %s bus: %s", bus, error->message);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

/* The module is closed only after the plugin is destroyed and everything referring to it is gone. */
struct Plugin {
  GModule *module = nullptr;
  PluginCreateFunc create = nullptr;
  PluginInitializeFunc initialize = nullptr;
  PluginDestroyFunc destroy = nullptr;

  ~Plugin () { g_clear_pointer (&module, g_module_close); }
};

gboolean load_plugin (const char *path, Plugin &plugin)
{
  if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    fail ("no plugin file %s", path);
    return FALSE;
  }
  plugin.module = g_module_open (path, static_cast<GModuleFlags> (G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (plugin.module == nullptr) {
    fail ("cannot load plugin %s: %s", path, g_module_error ());
    return FALSE;
  }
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
      fail ("%s is not a plugin: no %s (%s)", path, symbol.name, g_module_error ());
      g_clear_pointer (&plugin.module, g_module_close);
      return FALSE;
    }
  return TRUE;
}

/* Whether the output file at path is no longer the one that output writes to: moved away by a log
 * rotation, or removed. */
bool output_was_replaced (GOutputStream *output, const std::optional<std::string> &file)
{
  GStatBuf named, open;
  if (!file.has_value () || is_no_output (file) || output == nullptr || !G_IS_UNIX_OUTPUT_STREAM (output))
    return false;
  if (g_stat (file->c_str (), &named) != 0)
    return true;
  if (fstat (g_unix_output_stream_get_fd (G_UNIX_OUTPUT_STREAM (output)), &open) != 0)
    return true;
  return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

/* SIGHUP: the settings read again. Those that the running plugin depends on stay as they are; the
 * output moves to the new file or format and begins with a snapshot, so that a reader of the new
 * output knows every declared event. */
void reload (Runner &runner)
{
  HostSettings next;
  g_autoptr (GError) error = nullptr;
  if (!read_settings (*runner.source, next, &error)) {
    fail ("reload: %s; the running settings stay", error->message);
    return;
  }

  std::string needs_restart;
  bool output_changed = false;
  for (const OptionRow &row : host_options ()) {
    if (row.group == nullptr || !host_settings_differ (row, runner.settings, next))
      continue;
    /* A row marked Applied is applied here; until it is, it counts as needing a restart. */
    const bool output_row = row.text == &HostSettings::output || row.text == &HostSettings::format;
    if (row.reload == OnReload::Applied && output_row) {
      output_changed = true;
    } else if (row.reload == OnReload::Applied && row.number == &HostSettings::call_timeout_ms) {
      runner.host->call_timeout_ms =
          static_cast<int> (next.call_timeout_ms.value_or (CORVANE_HOST_CALL_TIMEOUT_MS));
      runner.settings.call_timeout_ms = next.call_timeout_ms;
    } else
      needs_restart += (needs_restart.empty () ? "" : ", ") + option_row_label (row, true);
  }

  if (output_changed || output_was_replaced (runner.output, next.output)) {
    g_autoptr (GOutputStream) output = is_no_output (next.output) ? nullptr : open_output (next.output, true);
    if (output == nullptr && !is_no_output (next.output)) {
      fail ("reload: the event records stay on the previous output");
    } else {
      g_autoptr (GOutputStream) previous =
          runner.output != nullptr ? G_OUTPUT_STREAM (g_object_ref (runner.output)) : nullptr;
      event_producer_set_output (runner.producer, output, format_of (next));
      event_producer_snapshot (runner.producer);
      /* In the file before the line below says so. An output that opens but takes nothing (a full
       * disk) must not end the runner: the records stay where they went. */
      g_autoptr (GError) write_error = nullptr;
      runner.trying_output = true;
      const gboolean written = event_producer_flush_quietly (runner.producer, &write_error);
      runner.trying_output = false;
      if (written) {
        runner.output = output;
        runner.settings.output = next.output;
        runner.settings.format = next.format;
      } else {
        event_producer_set_output (runner.producer, previous, format_of (runner.settings));
        fail ("reload: cannot write to %s: %s; the event records stay on the previous output",
              next.output.has_value () ? next.output->c_str () : "standard output", write_error->message);
      }
    }
  }
  g_autofree char *done = g_strdup_printf ("reloaded %s", runner.source->config_path);
  if (needs_restart.empty ())
    say ("5", done);
  else
    say ("4", (std::string (done) + "; needs a restart to change: " + needs_restart).c_str ());
}

gboolean on_reload_signal (gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  if (runner->producer == nullptr || runner->notifier == nullptr)
    return G_SOURCE_CONTINUE; /* not yet running: the settings just read are the file's */
  runner->notifier->reloading ();
  reload (*runner);
  runner->notifier->reloaded ();
  return G_SOURCE_CONTINUE;
}

/* The broker settings, checked together; the password from its file or the environment. FALSE with
 * one line said. */
gboolean mqtt_config (const HostSettings &settings, std::optional<MqttConfig> &config)
{
  if (!settings.mqtt.has_value ()) {
    if (settings.mqtt_ca.has_value () || settings.mqtt_password_file.has_value () ||
        settings.mqtt_client_id.has_value ()) {
      fail ("--mqtt-ca, --mqtt-password-file and --mqtt-client-id need --mqtt");
      return FALSE;
    }
    return TRUE;
  }
  MqttConfig made;
  g_autoptr (GError) error = nullptr;
  if (!mqtt_url_parse (settings.mqtt->c_str (), made.url, &error)) {
    fail ("--mqtt: %s", error->message);
    return FALSE;
  }
  if (settings.mqtt_ca.has_value ()) {
    if (!made.url.tls) {
      fail ("--mqtt-ca needs an mqtts:// URL");
      return FALSE;
    }
    if (!g_file_test (settings.mqtt_ca->c_str (), G_FILE_TEST_IS_REGULAR)) {
      fail ("--mqtt-ca: no file %s", settings.mqtt_ca->c_str ());
      return FALSE;
    }
    made.ca_file = *settings.mqtt_ca;
  }
  if (settings.mqtt_password_file.has_value ()) {
    g_autofree char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents (settings.mqtt_password_file->c_str (), &text, &length, &error)) {
      fail ("--mqtt-password-file: %s", error->message);
      return FALSE;
    }
    /* The first line, without its line break: whatever an editor adds after it is not part of it. */
    gsize end = 0;
    while (end < length && text[end] != '\n')
      end++;
    if (end > 0 && text[end - 1] == '\r')
      end--;
    made.password.assign (text, end);
    memset (text, 0, length);
  } else if (const char *from_env = g_getenv (CORVANE_MQTT_PASSWORD_ENV)) {
    made.password = from_env;
  }
  if (!made.password.empty () && made.url.user.empty ()) {
    fail ("--mqtt: a password needs a user name in the URL (mqtt://USER@HOST/PREFIX)");
    return FALSE;
  }
  if (settings.mqtt_client_id.has_value ())
    made.client_id = *settings.mqtt_client_id;
  config = std::move (made);
  return TRUE;
}

/* Everything after the settings are known. */
int run (const SettingsSource &source, const HostSettings &settings, const std::optional<MqttConfig> &mqtt,
         const char *plugin_path)
{
  Runner runner;
  Plugin plugin;
  runner.source = &source;
  runner.settings = settings;
  const char *bus = settings.bus.has_value () ? settings.bus->c_str () : "system";
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  runner.loop = loop;
  /* Installed first: a stop request during start-up then waits for the loop instead of ending the
   * process with the default action. */
  SignalSources signals (runner);
  StopThread stop (nullptr, on_stop, &runner);
  /* A stop before the plugin runs is a clean one: nothing is declared yet. */
  auto failure = [&stop] { return stop.requested () ? EXIT_OK : EXIT_FAILURE_RUNTIME; };

  g_autoptr (GOutputStream) output =
      is_no_output (settings.output) ? nullptr : open_output (settings.output, false, &stop);
  if (output == nullptr && !is_no_output (settings.output))
    return failure ();
  runner.output = output;
  if (!load_plugin (plugin_path, plugin))
    return EXIT_FAILURE_RUNTIME;

  g_autoptr (GDBusConnection) connection = connect_bus (bus, stop.calls ());
  if (connection == nullptr)
    return failure ();

  g_autoptr (EventProducer) producer = event_producer_new (output, format_of (settings));
  runner.producer = producer;
  event_producer_set_write_failed_func (producer, on_write_failed, &runner);
  event_producer_set_cancellable (producer, stop.output ());
  /* All records of one signal, or of a backlog's worth of signals, in one write. */
  event_producer_attach (producer, nullptr);
  RecordsBeforeLogsScope records_before_logs_scope (producer);
  /* Freed before the producer, after the plugin has withdrawn its events through it. */
  g_autoptr (MqttSink) broker =
      mqtt.has_value ()
          ? mqtt_sink_new (*mqtt, producer, [producer] { event_producer_replay_to_sink (producer); })
          : nullptr;
  HandlerGuard closed_handler (connection, "closed", G_CALLBACK (on_bus_closed), &runner);

  const int call_timeout_ms =
      static_cast<int> (settings.call_timeout_ms.value_or (CORVANE_HOST_CALL_TIMEOUT_MS));
  CorvaneHost host = {connection, producer, call_timeout_ms, stop.calls (), kStartUpRetryMs, 0};
  runner.host = &host;
  CorvanePlugin *instance = plugin.create (&host);
  if (instance == nullptr) {
    fail ("plugin %s could not be created", plugin_path);
    return EXIT_FAILURE_RUNTIME;
  }
  if (!plugin.initialize (instance, nullptr)) {
    fail ("plugin %s failed to initialise", plugin_path);
    plugin.destroy (instance);
    return EXIT_FAILURE_RUNTIME;
  }

  /* A round trip: the name watch's match rule and owner query have reached the bus. */
  g_autoptr (GVariant) bus_id = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, stop.calls (), nullptr);
  g_autofree char *watched = corvane_plugin_host_watched_names (instance);
  ServiceNotifier notifier ([&] {
    if (!corvane_plugin_host_service_is_up (instance))
      return std::string ("watching ") + watched;
    return "radar service up, " + std::to_string (event_producer_count (producer)) + " events declared";
  });
  runner.notifier = &notifier;
  notifier.ready ();
  say ("6", "ready");
  g_main_loop_run (loop);

  notifier.stopping ();
  signals.remove ();
  corvane_plugin_host_shutdown (instance);
  plugin.destroy (instance);
  /* The withdrawals: a failure to write them is the exit code's too. */
  event_producer_flush (producer);
  runner.notifier = nullptr;
  runner.host = nullptr;
  /* The library's last destroy notifies, now that nothing can call into the plugin. */
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  if (guint64 dropped = event_producer_dropped (producer))
    fail ("%" G_GUINT64_FORMAT
          " event records dropped: the output took nothing within %d ms of the stop request",
          dropped, CORVANE_HOST_STOP_OUTPUT_DEADLINE_MS);
  return runner.exit_code;
}

/* Descriptors 0 to 2 closed at start get /dev/null, so that nothing opened later lands there by
 * accident (a record written into the bus socket); says which were closed. */
std::array<bool, 3> fill_standard_descriptors ()
{
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl (fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    closed[fd] = true;
    int null = open ("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      (void) dup2 (null, fd);
      (void) close (null);
    }
  }
  return closed;
}

} // namespace

int main (int argc, char **argv)
{
  const std::array<bool, 3> closed = fill_standard_descriptors ();
  /* Before any thread exists: every thread inherits the mask, and the stop thread waits for them. */
  corvane_host_block_stop_signals ();
  SettingsSource source;
  g_autoptr (GError) error = nullptr;

  if (closed[STDERR_FILENO]) {
    if (!closed[STDOUT_FILENO])
      printf ("corvane-host: standard error is closed\n");
    return EXIT_FAILURE_RUNTIME;
  }

  g_log_set_writer_func (write_log, nullptr, nullptr);
  /* A reader that goes away must not kill us before the plugin has withdrawn its events. */
  signal (SIGPIPE, SIG_IGN);

  if (!host_settings_parse_args (&argc, &argv, source.command_line, &error)) {
    fail ("%s (see --help)", error->message);
    return EXIT_BAD_OPTIONS;
  }
  if (argc > 1) {
    fail ("unexpected argument %s (see --help)", argv[1]);
    return EXIT_BAD_OPTIONS;
  }
  if (source.command_line.version) {
    printf ("corvane-host %s\n", CORVANE_VERSION);
    return EXIT_OK;
  }
  source.config_named = source.command_line.config.has_value ();
  source.config_path = source.config_named ? source.command_line.config->c_str () : CORVANE_DEFAULT_CONFIG;

  HostSettings settings;
  if (!read_settings (source, settings, &error)) {
    fail ("%s", error->message);
    return EXIT_BAD_OPTIONS;
  }
  apply_radar_channel (settings);
  if (closed[STDOUT_FILENO] && !settings.output.has_value ()) {
    fail ("standard output is closed");
    return EXIT_FAILURE_RUNTIME;
  }
  log_state.journal = journal_is_stderr ();
  std::optional<MqttConfig> mqtt;
  if (!mqtt_config (settings, mqtt))
    return EXIT_BAD_OPTIONS;

  /* An absolute path, so that the module loader does not search for it. */
  g_autofree char *plugin_path = g_canonicalize_filename (
      settings.plugin.has_value () ? settings.plugin->c_str () : CORVANE_DEFAULT_PLUGIN, nullptr);
  log_state.plugin = plugin_path;
  return run (source, settings, mqtt, plugin_path);
}
