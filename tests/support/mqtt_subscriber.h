/* A subscriber of the test broker (broker.h): a libmosquitto connection driven from the test's
 * thread that keeps what a subscriber to a prefix sees. What cannot be set up is a
 * std::runtime_error. */
#pragma once

#include "line_stream.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace test_support {

struct ConsumerOptions {
  std::string ca_file; /* TLS against this CA */
  std::string user;
  std::string password;
  std::string cert_file; /* a client certificate, with its key */
  std::string key_file;
  std::string filter;              /* instead of PREFIX/# */
  std::vector<std::string> also{}; /* further filters beside it */
  int qos = 1;                     /* of the subscription */
  /* MQTT 3.1.1 instead of 5 (nats-server speaks no other): a message that comes live loses the
   * retained flag its publisher gave it, so that only the retained state is kept. */
  bool mqtt311 = false;
};

/* One message as it came. */
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained;
  int qos;
};

/* Subscribes to PREFIX/# (or the filter of the options, and the further ones) and keeps every
 * topic's latest retained payload, as the broker holds it: the retained state first, then what
 * comes published retained (MQTT 5's retain-as-published tells it); an empty message removes the
 * topic. Under MQTT 3.1.1 a message's retained flag says instead that the broker held it from
 * before the subscription. */
class MqttConsumer {
public:
  MqttConsumer (int port, const std::string &prefix, ConsumerOptions options = {});
  ~MqttConsumer ();
  MqttConsumer (const MqttConsumer &) = delete;
  MqttConsumer &operator= (const MqttConsumer &) = delete;

  /* Processes what comes (and drains the children's pipes) until done () or the deadline. */
  bool wait_until (const std::function<bool ()> &done, Clock::time_point deadline);
  /* A round trip through the broker: once it is back, every message the broker had for this
   * subscriber before it has come. False at the deadline. */
  bool sync (Clock::time_point deadline);
  const std::map<std::string, std::string> &topics () const { return topics_; }
  /* Every topic with its payload rendered "Source items | Data items", sorted. */
  std::map<std::string, std::string> rendered () const;
  /* How many messages arrived for the topic, empty ones included. */
  int messages_for (const std::string &topic) const;
  /* Every message in the order it came, empty ones included. */
  const std::vector<MqttMessage> &messages () const { return messages_; }
  /* Publishes as anyone would, at QoS 1, not retained. */
  bool publish (const std::string &topic, const std::string &payload);

private:
  static void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message);

  struct mosquitto *mosq_ = nullptr;
  std::string sync_topic_;
  bool synced_ = false;
  std::map<std::string, std::string> topics_;
  std::map<std::string, int> counts_;
  std::vector<MqttMessage> messages_;
};

/* "channel=1 | reason=3 disruption=true"; the payload itself when it is not an event. */
std::string render_payload (const std::string &payload);

/* What a subscriber learns of an event's state from its payload, whatever the payload's form: its
 * Source and Data items, as JSON ("Source={...} Data={...} "), not the time nor other members; the
 * payload itself when it is not an object. */
std::string payload_state (const std::string &payload);

} // namespace test_support
