/* bench-mqtt-bridge: the minimal bridge that the runner with the MQTT sink is measured against, as a
 * user could write it instead: a GDBus subscriber to "RadarFailure" that publishes the messages the
 * runner publishes for each change (the channel's and the Any channel's failure event; for
 * "Saturation" also tampering, when it turns on, and the scene change), on the same ONVIF topics with
 * the same payloads, with libmosquitto, QoS 1, retained (the tampering notice not), Nagle off, 256 in
 * flight, libmosquitto's own network thread, in MQTT 5 as the runner speaks it to a broker that does.
 * No snapshot (every signal of the bench is a change), no withdrawal, no bound on what libmosquitto
 * queues.
 *   bench-mqtt-bridge --bus ADDRESS --port PORT --prefix PREFIX
 * Publishes "online" to PREFIX/status once connected and prints "connected", prints "ready" once
 * subscribed; stops at SIGTERM. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <mosquitto.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "bench_bus.h"
#include "bus.h"
#include "radar_bus.h"

namespace {

constexpr int kQos = 1;
constexpr int kWindow = 256;
constexpr int kKeepAliveSeconds = 30;
constexpr char kSaturation[] = "Saturation";
/* The runner's channel in the bench (--radar-channel 1), and the scene change's source. */
constexpr int kChannel = 1;

struct Options {
  char *bus = nullptr;
  int port = 0;
  char *prefix = nullptr;
};

struct Bridge {
  std::string prefix;
  struct mosquitto *mosq = nullptr;
  GMainLoop *loop = nullptr;
  std::string topic;   /* reused for every message */
  std::string payload; /* reused for every message */
};

/* "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", now. */
void utc_now (char text[64])
{
  struct timespec now;
  clock_gettime (CLOCK_REALTIME, &now);
  struct tm tm;
  gmtime_r (&now.tv_sec, &tm);
  snprintf (text, 64, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int> (now.tv_nsec / 1000));
}

/* The message as the runner publishes it: PREFIX/onvif-ej/LEVELS, the time, Source and Data (name,
 * value) pairs, values as text. */
void publish (Bridge &bridge, const char *levels, const char *time,
              std::initializer_list<std::pair<const char *, std::string>> source,
              std::initializer_list<std::pair<const char *, std::string>> data, bool retain = true)
{
  bridge.topic.assign (bridge.prefix).append ("/onvif-ej/").append (levels);
  std::string &p = bridge.payload;
  p.assign ("{\"UtcTime\":\"").append (time).append ("\"");
  for (const auto &[member, items] : {std::pair{",\"Source\":{", source}, std::pair{",\"Data\":{", data}}) {
    p.append (member);
    bool first = true;
    for (const auto &[name, value] : items) {
      p.append (first ? "\"" : ",\"").append (name).append ("\":\"").append (value).append ("\"");
      first = false;
    }
    p.append ("}");
  }
  p.append ("}");
  int rc = mosquitto_publish (bridge.mosq, nullptr, bridge.topic.c_str (), static_cast<int> (p.size ()),
                              p.data (), kQos, retain);
  if (rc != MOSQ_ERR_SUCCESS)
    fprintf (stderr, "bench-mqtt-bridge: publish failed: %s\n", mosquitto_strerror (rc));
}

void on_signal (GDBusConnection *, const char *, const char *, const char *, const char *,
                GVariant *parameters, gpointer data)
{
  Bridge &bridge = *static_cast<Bridge *> (data);
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)")))
    return;
  gint32 code;
  const char *name;
  gboolean state;
  g_variant_get (parameters, "(i&sb)", &code, &name, &state);
  if (code < 0 || code >= kBenchSentinelCode)
    return;
  char time[64];
  utc_now (time);
  const std::string reason = std::to_string (code);
  const char *truth = state ? "true" : "false";
  const std::string failure = "Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure/&";
  std::string levels = failure + std::to_string (kChannel) + "/" + reason;
  publish (bridge, levels.c_str (), time, {{"channel", std::to_string (kChannel)}},
           {{"reason", reason}, {"disruption", truth}});
  if (strcmp (name, kSaturation) == 0) {
    if (state)
      publish (bridge, "RadarSource/tnsbrov:Tampering/&1", time, {{"channel", std::to_string (kChannel)}},
               {{"tampering", "1"}}, false);
    publish (bridge, "VideoSource/GlobalSceneChange/AnalyticsService/&0", time, {{"Source", "0"}},
             {{"State", truth}});
  }
  levels = failure + "-1/" + reason;
  publish (bridge, levels.c_str (), time, {{"channel", "-1"}}, {{"reason", reason}, {"disruption", truth}});
}

/* On libmosquitto's thread. */
void on_connect (struct mosquitto *mosq, void *data, int rc)
{
  Bridge &bridge = *static_cast<Bridge *> (data);
  if (rc != 0) {
    fprintf (stderr, "bench-mqtt-bridge: refused: %s\n", mosquitto_connack_string (rc));
    return;
  }
  const std::string status = bridge.prefix + "/status";
  (void) mosquitto_publish (mosq, nullptr, status.c_str (), 6, "online", kQos, true);
  printf ("connected\n");
  fflush (stdout);
}

gboolean on_quit (gpointer data)
{
  g_main_loop_quit (static_cast<Bridge *> (data)->loop);
  return G_SOURCE_CONTINUE;
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  const GOptionEntry entries[] = {
      {"bus", 0, 0, G_OPTION_ARG_STRING, &options.bus, "D-Bus address", "ADDRESS"},
      {"port", 0, 0, G_OPTION_ARG_INT, &options.port, "The broker's port on 127.0.0.1", "PORT"},
      {"prefix", 0, 0, G_OPTION_ARG_STRING, &options.prefix, "The topic prefix", "PREFIX"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  if (!bench_parse_options (argc, argv, entries, "- publish radar failure signals to MQTT",
                            "bench-mqtt-bridge"))
    return FALSE;
  if (options.bus == nullptr || options.prefix == nullptr || options.port < 1 || options.port > 65535) {
    fprintf (stderr, "bench-mqtt-bridge: --bus, --port and --prefix are required\n");
    return FALSE;
  }
  return TRUE;
}

} // namespace

int main (int argc, char **argv)
{
  Options options;
  if (!parse_options (&argc, &argv, options))
    return 2;
  Bridge bridge;
  bridge.prefix = options.prefix;

  (void) mosquitto_lib_init ();
  g_autofree char *client_id = g_strdup_printf ("bench-bridge-%d", static_cast<int> (getpid ()));
  bridge.mosq = mosquitto_new (client_id, true, &bridge);
  (void) mosquitto_max_inflight_messages_set (bridge.mosq, kWindow);
  (void) mosquitto_int_option (bridge.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  (void) mosquitto_int_option (bridge.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set (bridge.mosq, on_connect);
  int rc = mosquitto_connect (bridge.mosq, "127.0.0.1", options.port, kKeepAliveSeconds);
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_loop_start (bridge.mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    fprintf (stderr, "bench-mqtt-bridge: cannot connect to port %d: %s\n", options.port,
             mosquitto_strerror (rc));
    return 1;
  }

  g_autoptr (GDBusConnection) connection = test_support::connect_bus (options.bus);
  if (connection == nullptr)
    return 1;
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  bridge.loop = loop;
  guint subscription = g_dbus_connection_signal_subscribe (
      connection, nullptr, radar_bus::kInterface, radar_bus::kFailureSignal, radar_bus::kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &bridge, nullptr);
  /* The match rule sent before the round trip is in place once it returns. */
  if (!test_support::bus_barrier (connection))
    return 1;
  printf ("ready\n");
  fflush (stdout);
  guint sources[] = {g_unix_signal_add (SIGTERM, on_quit, &bridge),
                     g_unix_signal_add (SIGINT, on_quit, &bridge)};
  g_main_loop_run (loop);

  for (guint id : sources)
    g_source_remove (id);
  g_dbus_connection_signal_unsubscribe (connection, subscription);
  (void) mosquitto_disconnect (bridge.mosq);
  (void) mosquitto_loop_stop (bridge.mosq, false);
  mosquitto_destroy (bridge.mosq);
  (void) mosquitto_lib_cleanup ();
  g_free (options.bus);
  g_free (options.prefix);
  return 0;
}
