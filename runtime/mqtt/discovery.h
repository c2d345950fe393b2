/* Home Assistant's MQTT discovery of the published events: one retained device config that offers a
 * binary sensor for every property event whose state is one boolean Data item. */
#pragma once

#include "event_producer.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

/* Home Assistant says "online" here when it starts: the config is sent again. */
#define MQTT_DISCOVERY_BIRTH_TOPIC "homeassistant/status"
#define MQTT_DISCOVERY_BIRTH_ONLINE "online"

/* text as an id of [a-zA-Z0-9_-] only, as Home Assistant requires of object and unique ids, and
 * distinct texts give distinct ids: letters, digits and '-' stand for themselves, '/' becomes "__",
 * any other byte "_XX" (its value in upper-case hex). */
std::string mqtt_discovery_id (const std::string &text);

/* What Home Assistant is told of one event. */
struct DiscoveryEntity {
  std::string name;         /* readable: "Radar failure channel 2 Saturation" */
  std::string state_key;    /* the boolean Data item */
  std::string device_class; /* "problem" for a failure; empty: none */
  /* FALSE: known by its id alone (read back from a config an earlier run or connection left),
   * offered only to be removed, without a name or a template. An event's own state key may be any
   * text, the empty one too. */
  bool known = true;
  bool operator== (const DiscoveryEntity &other) const
  {
    return name == other.name && state_key == other.state_key && device_class == other.device_class &&
           known == other.known;
  }
  bool operator!= (const DiscoveryEntity &other) const { return !(*this == other); }
};

/* One known by its id alone. */
inline DiscoveryEntity mqtt_discovery_entity_by_id ()
{
  DiscoveryEntity entity;
  entity.known = false;
  return entity;
}

/* The binary sensor of a record's event: one for an event with exactly one boolean Data item (its
 * state), else none. The name is the topic level that names the event made readable (the last one,
 * or the one above a last level that names the service which tells of it, as in
 * GlobalSceneChange/AnalyticsService), then each Source item's name and value, then the other Data
 * items fixed at declaration or with a value nice name (what tells apart the events of one topic and
 * source), by that name or by their name and value. An event under Device/HardwareFailure is a
 * problem. */
std::optional<DiscoveryEntity> mqtt_discovery_entity (const EventRecord *record);

/* The device whose config is sent: the runner under its topic prefix. Each entity is available
 * while the runner says payload_available on availability_topic and its own state topic holds a
 * state (a cleared topic: its event is not declared). */
struct DiscoveryDevice {
  std::string config_topic; /* DISCOVERY_PREFIX/device/ID/config */
  std::string id;           /* ID, also the device's identifier */
  std::string name;         /* the topic prefix */
  std::string availability_topic;
  std::string payload_available;
  std::string payload_not_available;
  int qos;
};

DiscoveryDevice mqtt_discovery_device (const std::string &discovery_prefix, const std::string &prefix,
                                       const std::string &availability_topic, const char *available,
                                       const char *not_available, int qos);

/* The id of the component, and its unique id, of the entity on a state topic. */
std::string mqtt_discovery_component_id (const std::string &state_topic);

/* The object id of the entity id that Home Assistant gives the entity when it first sees it:
 * readable (the device's and the entity's names as a slug) and distinct for distinct unique ids (a
 * hash of the unique id follows), so that two devices whose names slug alike keep apart whatever
 * the order they come in. Only [a-z0-9_], no "__", at most 200 bytes. */
std::string mqtt_discovery_object_id (const DiscoveryDevice &device, const DiscoveryEntity &entity,
                                      const std::string &unique_id);

/* The config of the device with a binary sensor per state topic of leading and of entities; the
 * components of the ids in removed are given as removed (Home Assistant drops a component on that,
 * not when it is merely left out). They come in that order: the removed ones in the order given,
 * then leading, then entities. Home Assistant up to its 2025 releases drops the rest of a config at
 * a component still busy with an earlier config (one just added, changed or removed), so what must
 * not be dropped comes first. */
std::string mqtt_discovery_config (const DiscoveryDevice &device,
                                   const std::map<std::string, DiscoveryEntity> &entities,
                                   const std::vector<std::string> &removed = {},
                                   const std::map<std::string, DiscoveryEntity> &leading = {});

/* The state topic whose component id this is; empty for an id that is not one of ours. */
std::string mqtt_discovery_component_topic (const std::string &component_id);

/* The state topic of a component id read back from a retained config, which anyone may have
 * written: empty unless it is one of ours under prefix and a topic that may be published to. */
std::string mqtt_discovery_retained_topic (const std::string &component_id, const std::string &prefix);

/* The ids of our components in a config as this file writes it (left retained by an earlier run);
 * those given as removed also in removed, when not NULL. */
std::set<std::string> mqtt_discovery_component_ids (const std::string &config,
                                                    std::set<std::string> *removed = nullptr);
