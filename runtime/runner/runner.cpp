/* corvane-host's run loop, its signals, its bus and its reload. */
#include "runner.h"
#include "corvane_plugin_host.h"
#include "kro_radar_settings.h"
#include "log.h"
#include "mqtt_sink.h"
#include "outputs.h"
#include "plugin_loader.h"
#include "stop.h"
#include "systemd.h"

#include <glib-unix.h>

#include <signal.h>

#include <string>
#include <utility>

namespace {

/* The first wait before a start-up that left the plugin unsubscribed runs again. */
constexpr int kStartUpRetryMs = 1000;
/* How long the runner waits for its service before it says, once, what it waits for and where. */
constexpr guint kServiceWaitNoticeS = 5;

struct Runner {
  GMainLoop *loop = nullptr;
  int exit_code = EXIT_OK;
  EventProducer *producer = nullptr;
  const SettingsSource *source = nullptr;
  HostSettings settings;           /* as they are in effect */
  OutputConfig output_config;      /* in effect */
  GOutputStream *output = nullptr; /* the producer's, for reopening */
  ServiceNotifier *notifier = nullptr;
  CorvaneHost *host = nullptr; /* the host library reads call_timeout_ms at every call */
  bool has_broker = false;     /* a failed local output is then closed, and the runner goes on */
  bool output_closed = false;  /* after a failed write, until a reload opens it again */
};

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

/* Records are handed to their writer once per loop iteration and before any log line, so that they
 * reach the output in the order they happened, as a rule before a later log line reaches stderr
 * (nothing waits for the output to make sure). For as long as the producer lives. */
class RecordsBeforeLogs {
public:
  explicit RecordsBeforeLogs (EventProducer *producer) { log_set_flush_hook (flush, producer); }
  ~RecordsBeforeLogs () { log_set_flush_hook (nullptr, nullptr); }
  RecordsBeforeLogs (const RecordsBeforeLogs &) = delete;
  RecordsBeforeLogs &operator= (const RecordsBeforeLogs &) = delete;

private:
  static gboolean flush (gpointer producer, GError **error)
  {
    return event_producer_flush_quietly (static_cast<EventProducer *> (producer), error);
  }
};

/* A failed local output: with the broker, the events go on there and the output is closed until a
 * reload opens it again (a restart would take the broker's consumers' device away for a local
 * fault); without one, nothing reaches anybody, and the runner ends. */
void on_write_failed (const GError *error, gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  if (runner->has_broker) {
    log_fail ("Could not write event record: %s; the local output is closed (SIGHUP opens it again), the "
              "events go on to the broker",
              error->message);
    event_producer_set_output (runner->producer, nullptr, runner->output_config.format);
    runner->output = nullptr;
    runner->output_closed = true;
    return;
  }
  log_fail ("Could not write event record: %s", error->message);
  runner->exit_code = EXIT_FAILURE_RUNTIME;
  g_main_loop_quit (runner->loop);
}

void on_bus_closed (GDBusConnection *, gboolean, GError *error, gpointer data)
{
  Runner *runner = static_cast<Runner *> (data);
  log_fail ("lost the bus connection: %s", error != nullptr ? error->message : "closed");
  runner->exit_code = EXIT_FAILURE_RUNTIME;
  g_main_loop_quit (runner->loop);
}

/* What to do when the bus cannot be reached: the error says only what failed. */
const char *bus_advice (BusKind bus)
{
  switch (bus) {
  case BusKind::System:
    return "is the system's dbus-daemon running? (--bus session or --bus ADDRESS for another bus)";
  case BusKind::Session:
    return "run it under dbus-run-session (dbus-run-session -- corvane-host ...), or give --bus ADDRESS";
  case BusKind::Address:
    return "is a dbus-daemon listening at that address? (--bus system or --bus session for the usual ones)";
  }
  return "";
}

/* "the system bus", "the session bus" or "the bus at ADDRESS", for a line about the bus in use. */
std::string bus_description (const HostConfig &config)
{
  if (config.bus == BusKind::Address)
    return "the bus at " + message_value (config.bus_name.c_str ());
  return "the " + config.bus_name + " bus";
}

/* Said once, some seconds after "ready", when the service has not come up yet: a service on another
 * bus looks just like one that has not started. */
struct ServiceWait {
  CorvanePlugin *instance;
  std::string text;
  guint source = 0;
};

gboolean on_service_wait_notice (gpointer data)
{
  ServiceWait *wait = static_cast<ServiceWait *> (data);
  wait->source = 0;
  if (!corvane_plugin_host_service_is_up (wait->instance))
    log_say ("5", wait->text.c_str ());
  return G_SOURCE_REMOVE;
}

GDBusConnection *connect_bus (const HostConfig &config, GCancellable *cancellable)
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = nullptr;

  switch (config.bus) {
  case BusKind::System:
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, cancellable, &error);
    break;
  case BusKind::Session:
    connection = g_bus_get_sync (G_BUS_TYPE_SESSION, cancellable, &error);
    break;
  case BusKind::Address:
    connection = g_dbus_connection_new_for_address_sync (
        config.bus_name.c_str (),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    break;
  }
  if (connection == nullptr) {
    if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log_fail ("cannot connect to the %s bus: %s; %s", message_value (config.bus_name.c_str ()).c_str (),
                message_with_value (error->message, config.bus_name.c_str ()).c_str (), bus_advice (config.bus));
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

/* The output moved to the new file or format, beginning with a snapshot, so that a reader of the
 * new output knows every declared event; the previous one kept when the new one takes nothing (a
 * full disk must not end the runner). */
void reopen_output (Runner &runner, const HostSettings &next, const OutputConfig &next_output)
{
  const char *stays = runner.output_closed ? "the local output stays closed"
                                           : "the event records stay on the previous output";
  g_autoptr (GOutputStream) output = nullptr;
  if (!output_open (next_output, true, nullptr, &output)) {
    log_fail ("reload: %s", stays);
    return;
  }
  /* In the file, as a rule, before the reload's line says so. */
  g_autoptr (GError) error = nullptr;
  if (!event_producer_reopen (runner.producer, output, next_output.format, &error)) {
    log_fail ("reload: cannot write to %s: %s; %s", message_value (output_config_name (next_output)).c_str (),
              error->message, stays);
    return;
  }
  runner.output = output;
  runner.output_closed = false;
  runner.output_config = next_output;
  runner.settings.output = next.output;
  runner.settings.format = next.format;
}

/* SIGHUP: the settings read again. Those that the running plugin depends on stay as they are; each
 * row's step applies the others. */
void reload (Runner &runner)
{
  HostSettings next;
  g_autoptr (GError) error = nullptr;
  bool file_found = false;
  if (!settings_read (*runner.source, next, &error, &file_found)) {
    log_fail ("reload: %s; the running settings stay", error->message);
    return;
  }
  const HostConfig next_config = host_config_local (next);

  std::string needs_restart;
  bool output_changed = false;
  for (const OptionRow &row : host_options ()) {
    if (row.group == nullptr || !host_settings_differ (row, runner.settings, next))
      continue;
    switch (row.reload) {
    case OnReload::ReopensOutput:
      output_changed = true;
      break;
    case OnReload::SetsCallTimeout:
      runner.host->call_timeout_ms = next_config.call_timeout_ms;
      runner.settings.call_timeout_ms = next.call_timeout_ms;
      break;
    case OnReload::NeedsRestart:
      needs_restart += (needs_restart.empty () ? "" : ", ") + option_row_label (row, true);
      break;
    }
  }

  if (output_changed || runner.output_closed || output_was_replaced (runner.output, next_config.output))
    reopen_output (runner, next, next_config.output);
  const std::string path = message_value (runner.source->config_path.c_str ());
  const std::string done = file_found ? "reloaded " + path
                                      : "reloaded: there is no file " + path +
                                            ", so the settings are the command line's, the environment's "
                                            "and the defaults";
  if (needs_restart.empty ())
    log_say ("5", done.c_str ());
  else
    log_say ("4", (done + "; needs a restart to change: " + needs_restart).c_str ());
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

} // namespace

int runner_run (const SettingsSource &source, const HostSettings &settings, const HostConfig &config)
{
  Runner runner;
  PluginModule plugin;
  runner.source = &source;
  runner.settings = settings;
  runner.output_config = config.output;
  /* The plugin asks the radar library for its channel: this one, whatever the environment says. */
  kro_radar_set_channel (config.radar_channel.has_value (), config.radar_channel.value_or (0));
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  runner.loop = loop;
  /* Installed first: a stop request during start-up then waits for the loop instead of ending the
   * process with the default action. */
  SignalSources signals (runner);
  StopThread stop (nullptr, on_stop, &runner);
  /* A stop before the plugin runs is a clean one: nothing is declared yet. */
  auto failure = [&stop] { return stop.requested () ? EXIT_OK : EXIT_FAILURE_RUNTIME; };

  g_autoptr (GOutputStream) output = nullptr;
  if (!output_open (config.output, false, &stop, &output))
    return failure ();
  runner.output = output;
  const char *plugin_path = config.plugin.c_str ();
  if (!plugin_module_load (plugin_path, plugin))
    return EXIT_FAILURE_RUNTIME;

  g_autoptr (GDBusConnection) connection = connect_bus (config, stop.calls ());
  if (connection == nullptr)
    return failure ();

  g_autoptr (EventProducer) producer = event_producer_new (output, config.output.format);
  runner.producer = producer;
  runner.has_broker = config.mqtt.has_value ();
  event_producer_set_write_failed_func (producer, on_write_failed, &runner);
  event_producer_set_cancellable (producer, stop.output ());
  /* A writer thread of their own: the loop never waits for the output. */
  event_producer_attach (producer, nullptr);
  /* The tests' way to a small bound, so that a short stall goes past it. */
  if (config.record_queue_bytes > 0)
    event_producer_set_queue_limit (producer, config.record_queue_bytes);
  RecordsBeforeLogs records_before_logs (producer);
  /* Freed before the producer, after the plugin has withdrawn its events through it. */
  g_autoptr (GError) broker_error = nullptr;
  g_autoptr (MqttSink) broker G_GNUC_UNUSED =
      config.mqtt.has_value () ? mqtt_sink_new (*config.mqtt, producer,
                                                {[producer] { event_producer_replay_to_sink (producer); },
                                                 [producer] (int id) {
                                                   (void) event_producer_replay_event_to_sink (producer, id);
                                                 }},
                                                &broker_error)
                               : nullptr;
  if (broker_error != nullptr) {
    log_fail ("cannot set up the MQTT connection: %s", broker_error->message);
    return EXIT_FAILURE_RUNTIME;
  }
  HandlerGuard closed_handler (connection, "closed", G_CALLBACK (on_bus_closed), &runner);

  CorvaneHost host = {connection, producer, config.call_timeout_ms, stop.calls (), kStartUpRetryMs, 0};
  runner.host = &host;
  CorvanePlugin *instance = plugin.create (&host);
  if (instance == nullptr) {
    log_fail ("plugin %s could not be created", message_value (plugin_path).c_str ());
    return EXIT_FAILURE_RUNTIME;
  }
  if (!plugin.initialize (instance, nullptr)) {
    log_fail ("plugin %s failed to initialise", message_value (plugin_path).c_str ());
    plugin.destroy (instance);
    return EXIT_FAILURE_RUNTIME;
  }

  /* A round trip: the name watch's match rule and owner query have reached the bus. */
  g_autoptr (GVariant) bus_id G_GNUC_UNUSED = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, config.call_timeout_ms, stop.calls (), nullptr);
  g_autofree char *watched = corvane_plugin_host_watched_names (instance);
  ServiceNotifier notifier ([&] {
    std::string status =
        corvane_plugin_host_service_is_up (instance)
            ? "radar service up, " + std::to_string (event_producer_count (producer)) + " events declared"
            : std::string ("watching ") + watched;
    if (broker != nullptr)
      status += "; MQTT " + mqtt_sink_state (broker);
    return status;
  });
  runner.notifier = &notifier;
  notifier.ready ();
  log_say ("6", "ready");
  ServiceWait service_wait = {instance, std::string ("still waiting for ") + watched + " on " +
                                            bus_description (config) +
                                            "; is the service running, and on this bus?"};
  /* A plugin that watches no service waits for nothing. */
  if (*watched != '\0')
    service_wait.source = g_timeout_add_seconds (kServiceWaitNoticeS, on_service_wait_notice, &service_wait);
  g_main_loop_run (loop);
  g_clear_handle_id (&service_wait.source, g_source_remove);

  notifier.stopping ();
  signals.remove ();
  /* From here the withdrawals wait for an output that takes them, however slowly, and only for it. */
  event_producer_begin_stop (producer);
  corvane_plugin_host_shutdown (instance);
  plugin.destroy (instance);
  /* A failure to write the withdrawals is the exit code's too, unless the broker has them. */
  guint64 dropped = 0;
  const EventOutputEnd end = event_producer_finish (producer, &dropped);
  runner.notifier = nullptr;
  runner.host = nullptr;
  /* The library's last destroy notifies, now that nothing can call into the plugin. */
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  if (end == EVENT_OUTPUT_STALLED)
    log_fail ("%" G_GUINT64_FORMAT " event records dropped at the stop: the output took nothing for %d ms",
              dropped, EVENT_OUTPUT_STALL_MS);
  else if (end == EVENT_OUTPUT_CANCELLED)
    log_fail ("%" G_GUINT64_FORMAT
              " event records dropped at the stop: a second stop request gave the output up",
              dropped);
  return runner.exit_code;
}
