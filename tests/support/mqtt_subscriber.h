/* A subscriber of the test broker (broker.h): a libmosquitto connection driven from the test's
 * thread that keeps what a subscriber to a prefix sees. What cannot be set up is a
 * std::runtime_error. */
#pragma once

#include "line_stream.h"

#include <functional>
#include <map>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace test_support {

struct ConsumerOptions {
  std::string ca_file; /* TLS against this CA */
  std::string user;
  std::string password;
};

/* Subscribes to PREFIX/# and keeps every topic's latest payload, as a subscriber sees it: the
 * retained state first, then what comes; an empty message removes the topic. */
class MqttConsumer {
public:
  MqttConsumer (int port, const std::string &prefix, ConsumerOptions options = {});
  ~MqttConsumer ();
  MqttConsumer (const MqttConsumer &) = delete;
  MqttConsumer &operator= (const MqttConsumer &) = delete;

  /* Processes what comes (and drains the children's pipes) until done () or the deadline. */
  bool wait_until (const std::function<bool ()> &done, Clock::time_point deadline);
  const std::map<std::string, std::string> &topics () const { return topics_; }
  /* Every topic with its payload rendered "PropertyOperation Source items | Data items", sorted. */
  std::map<std::string, std::string> rendered () const;
  /* How many messages arrived for the topic, empty ones included. */
  int messages_for (const std::string &topic) const;

private:
  static void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message);

  struct mosquitto *mosq_ = nullptr;
  std::string sync_topic_;
  bool synced_ = false;
  std::map<std::string, std::string> topics_;
  std::map<std::string, int> counts_;
};

/* "Initialized channel=1 | reason=3 disruption=true"; the payload itself when it is not an event. */
std::string render_payload (const std::string &payload);

} // namespace test_support
