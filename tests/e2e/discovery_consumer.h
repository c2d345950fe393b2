/* Subscribers of the test broker for what the runner tells Home Assistant and in which order, on
 * the test support's MqttConsumer: a log of every message on some filters, and a consumer of the
 * discovery config that reads it as Home Assistant's documentation says and holds the binary
 * sensors it would have. What cannot be set up is a std::runtime_error. */
#pragma once

#include "line_stream.h"
#include "mqtt_subscriber.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

typedef struct _JsonObject JsonObject;

namespace e2e {

using test_support::Clock;

/* A message as it came; retained: kept by the broker from before the subscription. */
using BrokerMessage = test_support::MqttMessage;

/* Every message on the filters, in the order the broker sent them: the retained ones first. */
class MessageLog {
public:
  MessageLog (int port, const std::vector<std::string> &filters);
  virtual ~MessageLog () = default;
  MessageLog (const MessageLog &) = delete;
  MessageLog &operator= (const MessageLog &) = delete;

  /* Processes what comes (and drains the children's pipes) until done () or the deadline. */
  bool wait_until (const std::function<bool ()> &done, Clock::time_point deadline);
  const std::vector<BrokerMessage> &messages () const { return consumer_.messages (); }
  /* The latest payload of the topic; empty when it has none. */
  std::string latest (const std::string &topic) const;
  /* Publishes as Home Assistant (or anyone) would, not retained. */
  bool publish (const std::string &topic, const std::string &payload)
  {
    return consumer_.publish (topic, payload);
  }

protected:
  /* Each message once, in order, as the log catches up with them. */
  virtual void received (const BrokerMessage &) {}
  void catch_up ();

private:
  test_support::MqttConsumer consumer_;
  size_t handed_ = 0; /* the messages given to received () */
};

/* A binary sensor as Home Assistant holds it. */
struct Sensor {
  std::string name;
  std::string unique_id;
  std::string state_topic;
  std::string state_key; /* the Data item of the value template */
  std::string payload_on;
  std::string payload_off;
};

/* Home Assistant's discovery under a prefix, for one device config topic: every config is checked
 * against the documented keys of a device config and a binary sensor, the ids against the id
 * characters; components are added, updated, and removed as the documentation says (an empty config
 * removes the device, a component given by its platform alone is removed; one merely left out
 * stays). It also follows the device's state topics. */
class DiscoveryConsumer : public MessageLog {
public:
  DiscoveryConsumer (int port, const std::string &discovery_prefix, const std::string &state_prefix);

  /* By component id. */
  const std::map<std::string, Sensor> &sensors () const { return sensors_; }
  /* "on", "off" or "unknown", as the value template and the payloads give it for the sensor's
   * latest state. */
  std::string state_of (const Sensor &sensor) const;
  /* Every sensor's name with its state, sorted by name. */
  std::map<std::string, std::string> states () const;
  /* The config messages so far. */
  int configs () const { return configs_; }
  /* Whatever went against the documentation, one line each. */
  const std::string &problems () const { return problems_; }
  /* The device's availability topic as the config names it. */
  const std::string &availability_topic () const { return availability_topic_; }

protected:
  void received (const BrokerMessage &message) override;

private:
  void problem (const std::string &what) { problems_ += what + "\n"; }
  void read_config (const std::string &topic, const std::string &payload);
  void check_keys (JsonObject *object, const std::set<std::string> &documented, const char *what);

  std::string discovery_prefix_;
  std::string config_topic_;
  std::map<std::string, Sensor> sensors_;
  std::string availability_topic_;
  int configs_ = 0;
  std::string problems_;
};

} // namespace e2e
