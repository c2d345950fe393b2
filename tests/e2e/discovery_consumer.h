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

/* One entry of an entity's availability list. */
struct Availability {
  std::string topic;
  std::string payload_available = "online";
  std::string payload_not_available = "offline";
  bool templated = false; /* its value template maps a payload to available, nothing to not */
};

/* A binary sensor as Home Assistant holds it. */
struct Sensor {
  std::string device_topic; /* the device config it came in */
  std::string name;
  std::string unique_id;
  std::string state_topic;
  std::string state_key; /* the Data item of the value template */
  bool guarded = false;  /* the template renders nothing, not an error, for a payload that is no JSON */
  bool raw = false;      /* no value template: the payload is the state */
  std::string payload_on;
  std::string payload_off;
  std::string device_class;
  std::string wanted_entity_id; /* what the config asks for, or the slug of the names */
  int qos = 0; /* what it subscribes with: the component's own, the device level's is not taken */
  std::vector<Availability> availability;
  bool availability_all = false;
  std::string state = "unknown"; /* as the last state message that the template rendered set it */
  std::string discovered;        /* the component with the device and origin, as it came */
};

/* Home Assistant's entity registry, which outlives a restart of it: the entity id of each unique
 * id, given when the entity is first seen (default_entity_id, else object_id, else a slug of the
 * device's and the entity's names; "_2" and on when taken) and dropped when the entity is removed. */
struct EntityRegistry {
  std::map<std::string, std::string> entity_ids; /* by unique id */
  std::string enter (const std::string &unique_id, const std::string &wanted);
};

/* How a release of Home Assistant removes a component of a device config: OLDER (2024.11 to 2025):
 * a component given by its platform alone is removed, one left out stays; NEWEST: one given by its
 * platform alone is skipped with an INFO line, a known one left out is removed. Both drop only what
 * they saw since they started. A component just added, changed or removed is busy until that is
 * done (asynchronously); what a later config gives of it meanwhile is queued, and OLDER drops the
 * rest of that config, NEWEST goes on with the next component. */
enum class RemovalRules { OLDER, NEWEST };

/* Home Assistant's discovery under a prefix: every config is checked against the documented keys
 * of a device config and a binary sensor (the device level's shared options merged into each
 * component, availability_topic and availability exclusive), the ids against the id characters;
 * components are added, updated and removed by the rules; an empty config removes the device. It
 * follows the state and availability topics, and renders the templates by the forms it knows,
 * with an empty payload as Jinja does. */
class DiscoveryConsumer : public MessageLog {
public:
  DiscoveryConsumer (int port, const std::string &discovery_prefix,
                     const std::vector<std::string> &state_prefixes, RemovalRules rules,
                     EntityRegistry &registry, size_t devices = 1);

  /* By component id. */
  const std::map<std::string, Sensor> &sensors () const { return sensors_; }
  /* "on", "off", "unknown" or "unavailable", as Home Assistant shows it. */
  std::string state_of (const Sensor &sensor) const;
  /* Every sensor's name with its state, sorted by name. */
  std::map<std::string, std::string> states () const;
  /* The entity id of every sensor, by its name. */
  std::map<std::string, std::string> entity_ids () const;
  /* The config messages so far. */
  int configs () const { return configs_; }
  /* Whatever went against the documentation, one line each; a template error among them, as Home
   * Assistant logs it. */
  const std::string &problems () const { return problems_; }

protected:
  void received (const BrokerMessage &message) override;

private:
  void problem (const std::string &what) { problems_ += what + "\n"; }
  void read_config (const std::string &topic, const std::string &payload);
  void read_component (const std::string &topic, const std::string &id, JsonObject *config,
                       JsonObject *component);
  void remove (const std::string &id);
  /* What the config at topic gives of one component, handled now; busy after, when it changed. */
  void apply (const std::string &topic, const std::string &id, JsonObject *config, JsonObject *component);
  /* The busy components done, and what was queued for each handled; asked for by a message of the
   * consumer's own, so that what comes back to back finds them busy. */
  void tick ();
  void settle ();
  void read_state (const BrokerMessage &message);
  void check_keys (JsonObject *object, const std::set<std::string> &documented, const char *what);

  std::string discovery_prefix_;
  RemovalRules rules_;
  EntityRegistry &registry_;
  size_t devices_;
  std::set<std::string> config_topics_;
  std::map<std::string, std::string> device_names_; /* by config topic */
  std::map<std::string, Sensor> sensors_;
  std::map<std::string, std::string> latest_; /* the latest payload of each topic, since the start */
  struct Queued {
    std::string topic;
    std::string config;    /* the root, for its device, origin and shared options */
    std::string component; /* as the config gave it */
  };
  std::map<std::string, std::vector<Queued>> busy_; /* by component id */
  std::string tick_topic_;
  int configs_ = 0;
  std::string problems_;
};

} // namespace e2e
