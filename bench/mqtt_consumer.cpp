/* bench-mqtt: what a subscriber of a bench publisher (the runner with the MQTT sink, or the minimal
 * bridge) gets during a stream.
 *   bench-mqtt consume --port PORT --prefix PREFIX --count N [--at-signal] [--times FILE] [--timeout S]
 *     subscribes to PREFIX/# and prints "ready"; counts the messages that are not empty and not on
 *     PREFIX/status, from the start, or with --at-signal from the first quiet moment (300 ms without a
 *     message) after SIGUSR1, when it prints "counting" (what came before is the publisher's initial
 *     state); stops at N, or 5 s after the last counted one, and prints "received COUNT FIRST_US
 *     LAST_US" (monotonic), then "state TOPIC_STATE" of the latest payload of every topic, sorted;
 *     --times writes the receive time of every counted message on the topic of the first one
 *   bench-mqtt online --port PORT --prefix PREFIX [--timeout S]  returns once PREFIX/status says "online"
 * A state is "Source items | Data items", name=value each, values as text. */
#include <glib.h>
#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include "bench_bus.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string value_text (JsonNode *value)
{
  if (!JSON_NODE_HOLDS_VALUE (value))
    return "null";
  GType type = json_node_get_value_type (value);
  if (type == G_TYPE_STRING)
    return json_node_get_string (value);
  if (type == G_TYPE_BOOLEAN)
    return json_node_get_boolean (value) ? "true" : "false";
  if (type == G_TYPE_INT64)
    return std::to_string (json_node_get_int (value));
  return "?";
}

/* The state of an object holding the two members source and data (whatever they are called). */
std::string state_of (JsonObject *object, const char *source, const char *data)
{
  std::string text;
  for (const char *member : {source, data}) {
    if (member == data)
      text += " |";
    if (!json_object_has_member (object, member))
      continue;
    JsonObjectIter iter;
    const char *name;
    JsonNode *value;
    json_object_iter_init (&iter, json_object_get_object_member (object, member));
    while (json_object_iter_next (&iter, &name, &value))
      text += std::string (" ") + name + "=" + value_text (value);
  }
  return text;
}

struct Options {
  int port = 0;
  char *prefix = nullptr;
  gint64 count = 0;
  gboolean at_signal = FALSE;
  char *times = nullptr;
  int timeout_s = 240;
};

constexpr gint64 kQuietUs = 300 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kIdleEndUs = 5 * G_TIME_SPAN_SECOND;

volatile std::sig_atomic_t go = 0;

void on_go (int) { go = 1; }

struct Consumer {
  std::string status_topic;
  bool subscribed = false;
  bool counting = false;
  gint64 counted = 0;
  gint64 first_us = 0;
  gint64 last_us = 0;
  gint64 last_message_us = 0;
  std::string timed_topic;
  std::vector<gint64> times;
  std::map<std::string, std::string> payloads; /* the latest of each topic */
  bool online = false;
};

void on_subscribe (struct mosquitto *, void *data, int, int, const int *)
{
  static_cast<Consumer *> (data)->subscribed = true;
}

void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  Consumer *consumer = static_cast<Consumer *> (data);
  gint64 now = g_get_monotonic_time ();
  consumer->last_message_us = now;
  std::string topic = message->topic;
  if (topic == consumer->status_topic) {
    consumer->online = message->payloadlen == 6 && memcmp (message->payload, "online", 6) == 0;
    return;
  }
  /* Kept as it came, parsed at the end: the subscriber must not be the slowest part. */
  std::string &payload = consumer->payloads[topic];
  payload.assign (static_cast<const char *> (message->payload), message->payloadlen);
  if (!consumer->counting || message->payloadlen == 0)
    return;
  if (consumer->counted++ == 0) {
    consumer->first_us = now;
    consumer->timed_topic = topic;
  }
  consumer->last_us = now;
  if (topic == consumer->timed_topic)
    consumer->times.push_back (now);
}

struct mosquitto *subscribe (Consumer &consumer, const Options &options, const std::string &filter)
{
  (void) mosquitto_lib_init ();
  struct mosquitto *mosq = mosquitto_new (nullptr, true, &consumer);
  mosquitto_subscribe_callback_set (mosq, on_subscribe);
  mosquitto_message_callback_set (mosq, on_message);
  (void) mosquitto_int_option (mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect (mosq, "127.0.0.1", options.port, 60) != MOSQ_ERR_SUCCESS) {
    fprintf (stderr, "bench-mqtt: cannot connect to port %d\n", options.port);
    mosquitto_destroy (mosq);
    return nullptr;
  }
  (void) mosquitto_subscribe (mosq, nullptr, filter.c_str (), 1);
  return mosq;
}

void say (const char *line)
{
  printf ("%s\n", line);
  fflush (stdout);
}

int consume (const Options &options)
{
  Consumer consumer;
  consumer.status_topic = std::string (options.prefix) + "/status";
  consumer.counting = !options.at_signal;
  consumer.times.reserve (1 << 16);
  std::signal (SIGUSR1, on_go);
  struct mosquitto *mosq = subscribe (consumer, options, std::string (options.prefix) + "/#");
  if (mosq == nullptr)
    return 1;
  gint64 deadline = g_get_monotonic_time () + options.timeout_s * G_TIME_SPAN_SECOND;
  bool said_ready = false;
  for (;;) {
    gint64 now = g_get_monotonic_time ();
    if (consumer.counted >= options.count || now >= deadline ||
        (consumer.counted > 0 && now - consumer.last_us > kIdleEndUs))
      break;
    if (mosquitto_loop (mosq, 50, 1) != MOSQ_ERR_SUCCESS) {
      fprintf (stderr, "bench-mqtt: lost the broker\n");
      return 1;
    }
    if (consumer.subscribed && !said_ready) {
      say ("ready");
      said_ready = true;
    }
    if (go && !consumer.counting && g_get_monotonic_time () - consumer.last_message_us >= kQuietUs) {
      consumer.counting = true;
      say ("counting");
    }
  }
  if (consumer.counted < options.count)
    fprintf (stderr, "bench-mqtt: %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT " messages\n", consumer.counted,
             options.count);
  printf ("received %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", consumer.counted,
          consumer.first_us, consumer.last_us);
  std::multiset<std::string> states;
  for (const auto &[topic, payload] : consumer.payloads) {
    if (payload.empty ())
      continue;
    g_autoptr (JsonNode) root = json_from_string (payload.c_str (), nullptr);
    if (root != nullptr && JSON_NODE_HOLDS_OBJECT (root))
      states.insert (state_of (json_node_get_object (root), "Source", "Data"));
    else
      states.insert (" not JSON: " + payload);
  }
  for (const std::string &state : states)
    printf ("state%s\n", state.c_str ());
  mosquitto_destroy (mosq);
  (void) mosquitto_lib_cleanup ();
  if (options.times != nullptr && !bench_write_times (options.times, consumer.times)) {
    fprintf (stderr, "bench-mqtt: cannot write %s\n", options.times);
    return 1;
  }
  return consumer.counted >= options.count ? 0 : 1;
}

int wait_online (const Options &options)
{
  Consumer consumer;
  consumer.status_topic = std::string (options.prefix) + "/status";
  struct mosquitto *mosq = subscribe (consumer, options, consumer.status_topic);
  if (mosq == nullptr)
    return 1;
  gint64 deadline = g_get_monotonic_time () + options.timeout_s * G_TIME_SPAN_SECOND;
  while (!consumer.online && g_get_monotonic_time () < deadline)
    if (mosquitto_loop (mosq, 50, 1) != MOSQ_ERR_SUCCESS)
      break;
  mosquitto_destroy (mosq);
  (void) mosquitto_lib_cleanup ();
  if (!consumer.online)
    fprintf (stderr, "bench-mqtt: %s/status did not say online\n", options.prefix);
  return consumer.online ? 0 : 1;
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  const GOptionEntry entries[] = {
      {"port", 0, 0, G_OPTION_ARG_INT, &options.port, "The broker's port on 127.0.0.1", "PORT"},
      {"prefix", 0, 0, G_OPTION_ARG_STRING, &options.prefix, "The topic prefix", "PREFIX"},
      {"count", 0, 0, G_OPTION_ARG_INT64, &options.count, "Messages to count", "N"},
      {"at-signal", 0, 0, G_OPTION_ARG_NONE, &options.at_signal,
       "Count from the first quiet moment after SIGUSR1", nullptr},
      {"times", 0, 0, G_OPTION_ARG_FILENAME, &options.times,
       "Write the receive times (monotonic us) on the first topic counted to FILE", "FILE"},
      {"timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout_s, "Give up after S seconds", "S"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  if (!bench_parse_options (argc, argv, entries, "consume|online - a subscriber of the bench", "bench-mqtt"))
    return FALSE;
  if (options.prefix == nullptr || options.port < 1 || options.port > 65535 || options.timeout_s < 1) {
    fprintf (stderr, "bench-mqtt: --port and --prefix are required; --timeout must be sane\n");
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
  int rc = 2;
  if (argc == 2 && g_str_equal (argv[1], "consume") && options.count > 0)
    rc = consume (options);
  else if (argc == 2 && g_str_equal (argv[1], "online"))
    rc = wait_online (options);
  else
    fprintf (stderr, "usage: bench-mqtt consume --port PORT --prefix PREFIX --count N [--at-signal] [--times "
                     "FILE] | online --port PORT --prefix PREFIX\n");
  g_free (options.prefix);
  g_free (options.times);
  return rc;
}
