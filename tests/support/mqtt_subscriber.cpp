/* The test broker's subscriber: libmosquitto driven from the test's thread. */
#include "mqtt_subscriber.h"

#include <json-glib/json-glib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace test_support {

namespace {

void library_init ()
{
  static std::atomic<bool> done{false};
  if (!done.exchange (true))
    (void) mosquitto_lib_init ();
}

} // namespace

MqttConsumer::MqttConsumer (int port, const std::string &prefix, ConsumerOptions options)
{
  library_init ();
  static std::atomic<int> serial{0};
  // The pid and the serial keep ids apart between test programs and within one, because a broker
  // disconnects the older of two clients with the same id. The sync topic contains the id, so one
  // consumer's message does not release another.
  std::string id = "test-consumer-" + std::to_string (getpid ()) + "-" + std::to_string (serial++);
  sync_topic_ = "test-sync/" + id;
  // A clean session, so nothing is left over from an earlier connection; this comes back as data
  // in on_message.
  mosq_ = mosquitto_new (id.c_str (), true, this);
  /* MQTT 5, for its retain-as-published: a message that comes live keeps the retained flag that its
   * publisher gave it, so that a state and a notice can be told apart. */
  (void) mosquitto_int_option (mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                               options.mqtt311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
  mosquitto_message_callback_set (mosq_, on_message);
  if (!options.user.empty ())
    (void) mosquitto_username_pw_set (mosq_, options.user.c_str (), options.password.c_str ());
  if (!options.ca_file.empty ())
    (void) mosquitto_tls_set (mosq_, options.ca_file.c_str (), nullptr,
                              options.cert_file.empty () ? nullptr : options.cert_file.c_str (),
                              options.key_file.empty () ? nullptr : options.key_file.c_str (), nullptr);
  // Protocol version, account and TLS have to be set by now, since they shape the connection. The
  // 30 is the keepalive in seconds.
  int rc = mosquitto_connect (mosq_, "127.0.0.1", port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy (mosq_);
    throw std::runtime_error (std::string ("the consumer cannot connect: ") + mosquitto_strerror (rc));
  }
  // A given filter replaces the default, while also adds to either: prefix "a" alone subscribes to
  // "a/#".
  std::vector<std::string> filters = {options.filter.empty () ? prefix + "/#" : options.filter};
  filters.insert (filters.end (), options.also.begin (), options.also.end ());
  for (const std::string &filter : filters)
    (void) mosquitto_subscribe_v5 (mosq_, nullptr, filter.c_str (), options.qos,
                                   options.mqtt311 ? 0 : MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
  /* At the subscription's QoS, so that the round trip does not pass the retained messages the
   * broker has queued for us (QoS 0 for nats-server, which makes a stream consumer for QoS 1). */
  (void) mosquitto_subscribe_v5 (mosq_, nullptr, sync_topic_.c_str (),
                                 options.mqtt311 && options.qos == 0 ? 0 : 1, 0, nullptr);
  /* The broker sends the retained messages of a subscription before it handles what we send next:
   * once our own message comes back, the retained state is all here. */
  (void) mosquitto_publish (mosq_, nullptr, sync_topic_.c_str (), 1, "x", 1, false);
  /* A constructor that throws runs no destructor. */
  bool synced = false;
  try {
    synced = wait_until ([this] { return synced_; }, deadline_in ());
  } catch (const std::runtime_error &) {
    mosquitto_destroy (mosq_);
    throw;
  }
  // wait_until returns false at the deadline and throws when the connection is lost; both paths
  // must free mosq_ here.
  if (!synced) {
    mosquitto_destroy (mosq_);
    throw std::runtime_error ("the consumer got no retained state");
  }
}

MqttConsumer::~MqttConsumer ()
{
  (void) mosquitto_disconnect (mosq_);
  mosquitto_destroy (mosq_);
}

void MqttConsumer::on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  MqttConsumer *self = static_cast<MqttConsumer *> (data);
  std::string topic = message->topic;
  // The consumer's own sync messages leave no trace in counts_ or messages_.
  if (topic == self->sync_topic_) {
    self->synced_ = true;
    return;
  }
  self->counts_[topic]++;
  std::string payload;
  if (message->payloadlen > 0)
    payload.assign (static_cast<const char *> (message->payload), message->payloadlen);
  self->messages_.push_back ({topic, payload, message->retain, message->qos});
  // Only retained messages change topics_. A 3.1.1 broker clears the flag on live messages, so
  // with mqtt311 the map keeps what was retained at the time of the subscription.
  if (!message->retain)
    return;
  // In MQTT an empty retained message deletes the topic's retained state.
  if (message->payloadlen == 0)
    self->topics_.erase (topic);
  else
    self->topics_[topic] = payload;
}

// done is tested before the clock, so a condition that already holds gives true even past the
// deadline. It is tested again at least about every 50 ms, and the children's pipes are drained
// meanwhile. A lost connection is an exception, not false.
bool MqttConsumer::wait_until (const std::function<bool ()> &done, Clock::time_point deadline)
{
  while (!done ()) {
    if (Clock::now () >= deadline)
      return false;
    // pump waits for input only, so output that is still queued has to be written first.
    if (mosquitto_want_write (mosq_))
      (void) mosquitto_loop_write (mosq_, 1);
    (void) LineStream::pump (std::min (deadline, Clock::now () + std::chrono::milliseconds (50)),
                             mosquitto_socket (mosq_));
    // Timeout 0, because pump has done the waiting. This call reads the socket, runs on_message
    // and keeps the connection alive.
    int rc = mosquitto_loop (mosq_, 0, 1);
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error (std::string ("the consumer lost its broker: ") + mosquitto_strerror (rc));
  }
  return true;
}

// True means that the library took the message, not that the broker has it: the QoS 1
// acknowledgement is read in a later wait_until or sync.
bool MqttConsumer::publish (const std::string &topic, const std::string &payload)
{
  int rc = mosquitto_publish (mosq_, nullptr, topic.c_str (), static_cast<int> (payload.size ()),
                              payload.data (), 1, false);
  if (rc != MOSQ_ERR_SUCCESS)
    g_critical ("the consumer cannot publish to %s: %s", topic.c_str (), mosquitto_strerror (rc));
  return rc == MOSQ_ERR_SUCCESS;
}

bool MqttConsumer::sync (Clock::time_point deadline)
{
  // Still true from the constructor or the last sync; without the reset the wait would end at
  // once.
  synced_ = false;
  if (mosquitto_publish (mosq_, nullptr, sync_topic_.c_str (), 1, "x", 1, false) != MOSQ_ERR_SUCCESS)
    return false;
  return wait_until ([this] { return synced_; }, deadline);
}

std::map<std::string, std::string> MqttConsumer::rendered () const
{
  std::map<std::string, std::string> result;
  for (const auto &[topic, payload] : topics_)
    result[topic] = render_payload (payload);
  return result;
}

int MqttConsumer::messages_for (const std::string &topic) const
{
  auto it = counts_.find (topic);
  return it == counts_.end () ? 0 : it->second;
}

// Source with channel "1" and Data with disruption "true" become "channel=1 | disruption=true". A
// payload that is not a JSON object comes back unchanged.
std::string render_payload (const std::string &payload)
{
  g_autoptr (JsonNode) root = json_from_string (payload.c_str (), nullptr);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return payload;
  JsonObject *object = json_node_get_object (root);
  std::string text;
  for (const char *group : {"Source", "Data"}) {
    // The bar is added even when Data is absent, so that a member of Source cannot be taken for
    // one of Data.
    if (g_str_equal (group, "Data"))
      text += " |";
    if (!json_object_has_member (object, group))
      continue;
    JsonObjectIter iter;
    const char *name;
    JsonNode *value;
    // Ordered iteration keeps the members in the payload's own order, which therefore counts in a
    // comparison.
    json_object_iter_init_ordered (&iter, json_object_get_object_member (object, group));
    while (json_object_iter_next_ordered (&iter, &name, &value))
      text += std::string (text.empty () ? "" : " ") + name + "=" +
              (JSON_NODE_HOLDS_VALUE (value) && json_node_get_value_type (value) == G_TYPE_STRING
                   ? json_node_get_string (value)
                   : "(not text)");
  }
  return text;
}

// Unlike render_payload this keeps the values as JSON, so the number 1 and the text "1" differ.
// Members other than Source and Data are left out, so payloads that differ only there compare
// equal.
std::string payload_state (const std::string &payload)
{
  g_autoptr (JsonNode) root = json_from_string (payload.c_str (), nullptr);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return payload;
  JsonObject *object = json_node_get_object (root);
  std::string state;
  for (const char *member : {"Source", "Data"}) {
    JsonNode *node = json_object_get_member (object, member);
    // "none" is duplicated because g_autofree frees text in either case.
    g_autofree char *text = node != nullptr ? json_to_string (node, FALSE) : g_strdup ("none");
    state += std::string (member) + "=" + text + " ";
  }
  return state;
}

} // namespace test_support
