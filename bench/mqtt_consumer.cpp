/* bench-mqtt: what a subscriber of the MQTT sink gets during a bench stream, and what the runner's
 * records say it should have.
 *   bench-mqtt consume PORT PREFIX TIMEOUT_S  subscribes to PREFIX/# and prints "ready"; counts the
 *     "Changed" messages until the first empty one (the stream's end: the runner withdraws its events)
 *     and prints "received COUNT FIRST_US LAST_US" (monotonic), then "state TOPIC_STATE" per topic
 *   bench-mqtt final EVENTS  prints "state ..." of every event as its last record before the first
 *     withdrawal gives it
 * A state is "Source items | Data items", name=value each, values as text. */
#include <glib.h>
#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include "records.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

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

struct Consumer {
  std::string prefix;
  bool subscribed = false;
  bool ended = false;
  guint64 changed = 0;
  gint64 first_us = 0;
  gint64 last_us = 0;
  std::map<std::string, std::string> payloads; /* the latest of each topic */
};

void on_subscribe (struct mosquitto *, void *data, int, int, const int *)
{
  static_cast<Consumer *> (data)->subscribed = true;
}

void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  Consumer *consumer = static_cast<Consumer *> (data);
  if (consumer->ended)
    return;
  if (message->payloadlen == 0 && !message->retain) {
    consumer->ended = true;
    return;
  }
  std::string topic = message->topic;
  if (topic == consumer->prefix + "/status")
    return;
  /* Kept as it came, parsed at the end: the subscriber must not be the slowest part. */
  std::string &payload = consumer->payloads[topic];
  payload.assign (static_cast<const char *> (message->payload), message->payloadlen);
  if (message->retain || payload.find ("\"PropertyOperation\":\"Changed\"") == std::string::npos)
    return;
  gint64 now = g_get_monotonic_time ();
  if (consumer->changed++ == 0)
    consumer->first_us = now;
  consumer->last_us = now;
}

int consume (int port, const char *prefix, int timeout_s)
{
  Consumer consumer;
  consumer.prefix = prefix;
  (void) mosquitto_lib_init ();
  struct mosquitto *mosq = mosquitto_new (nullptr, true, &consumer);
  mosquitto_subscribe_callback_set (mosq, on_subscribe);
  mosquitto_message_callback_set (mosq, on_message);
  (void) mosquitto_int_option (mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect (mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    fprintf (stderr, "bench-mqtt: cannot connect to port %d\n", port);
    return 1;
  }
  std::string filter = std::string (prefix) + "/#";
  (void) mosquitto_subscribe (mosq, nullptr, filter.c_str (), 1);
  gint64 deadline = g_get_monotonic_time () + timeout_s * G_TIME_SPAN_SECOND;
  bool said_ready = false;
  while (!consumer.ended && g_get_monotonic_time () < deadline) {
    if (mosquitto_loop (mosq, 100, 1) != MOSQ_ERR_SUCCESS) {
      fprintf (stderr, "bench-mqtt: lost the broker\n");
      return 1;
    }
    if (consumer.subscribed && !said_ready) {
      printf ("ready\n");
      fflush (stdout);
      said_ready = true;
    }
  }
  if (!consumer.ended) {
    fprintf (stderr, "bench-mqtt: no end of the stream within %d s\n", timeout_s);
    return 1;
  }
  printf ("received %" G_GUINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", consumer.changed,
          consumer.first_us, consumer.last_us);
  std::multiset<std::string> states;
  for (const auto &[topic, payload] : consumer.payloads) {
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
  return 0;
}

/* A record's items as a payload gives them: string values as their text, not as JSON. */
std::string record_items_text (const test_support::Items &items)
{
  std::string text;
  for (const auto &[name, json] : items) {
    g_autoptr (JsonNode) value = json_from_string (json.c_str (), nullptr);
    text += std::string (" ") + name + "=" + (value != nullptr ? value_text (value) : json);
  }
  return text;
}

int final_states (const char *path)
{
  std::ifstream events (path);
  if (!events) {
    fprintf (stderr, "bench-mqtt: cannot read %s\n", path);
    return 1;
  }
  std::map<gint64, std::string> states;
  std::string line;
  while (std::getline (events, line)) {
    std::string error;
    std::optional<test_support::Record> record = test_support::parse_record (line, &error);
    if (!record) {
      fprintf (stderr, "bench-mqtt: not an event record (%s): %s\n", error.c_str (), line.c_str ());
      return 1;
    }
    if (record->event == "withdraw")
      break;
    states[record->id] = record_items_text (record->source) + " |" + record_items_text (record->data);
  }
  std::multiset<std::string> sorted;
  for (const auto &[id, state] : states)
    sorted.insert (state);
  for (const std::string &state : sorted)
    printf ("state%s\n", state.c_str ());
  return 0;
}

} // namespace

int main (int argc, char **argv)
{
  if (argc == 5 && g_str_equal (argv[1], "consume"))
    return consume (atoi (argv[2]), argv[3], atoi (argv[4]));
  if (argc == 3 && g_str_equal (argv[1], "final"))
    return final_states (argv[2]);
  fprintf (stderr, "usage: bench-mqtt consume PORT PREFIX TIMEOUT_S | final EVENTS\n");
  return 2;
}
