/* Home Assistant's discovery: the ids, which events are binary sensors and by what name, and the
 * device config as Home Assistant reads it. */
#include "discovery.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <set>
#include <vector>

namespace {

bool only_id_characters (const std::string &id)
{
  for (char c : id)
    if (!g_ascii_isalnum (c) && c != '_' && c != '-')
      return false;
  return true;
}

TEST (MqttDiscoveryId, HoldsOnlyIdCharactersAndKeepsDistinctTextsDistinct)
{
  /* Texts that a lossy mapping (every odd character to _) would merge. */
  const char *const texts[] = {"site/device-7",
                               "site_device-7",
                               "site__device-7",
                               "site_2Fdevice-7",
                               "site.device-7",
                               "site:device-7",
                               "Zürich",
                               "Z_C3_BCrich",
                               "a/",
                               "a_",
                               "a//",
                               "",
                               "a&b",
                               "a b",
                               "\xff",
                               "__"};
  std::set<std::string> ids;
  for (const char *text : texts) {
    SCOPED_TRACE (text);
    std::string id = mqtt_discovery_id (text);
    EXPECT_TRUE (only_id_characters (id)) << id;
    ids.insert (id);
  }
  EXPECT_EQ (ids.size (), G_N_ELEMENTS (texts));
  EXPECT_EQ (mqtt_discovery_id ("site/device-7"), "site__device-7") << "readable where it can be";
}

EventItem item (const char *name, int type, int number, const char *nice_name = nullptr,
                bool has_value = true)
{
  EventItem item{};
  item.name = name;
  item.type = type;
  item.has_value = has_value;
  item.number = number;
  item.value_nice_name = nice_name;
  return item;
}

struct Keys {
  std::vector<const char *> topic;
  std::vector<EventItem> source;
  std::vector<EventItem> data;
};

EventRecord record_of (Keys &keys)
{
  keys.topic.push_back (nullptr);
  EventRecord record{};
  record.record = "declare";
  record.operation = EVENT_OPERATION_INITIALIZED;
  record.id = 1;
  record.topic = "tns1:Device";
  record.topic_names = keys.topic.data ();
  record.time = "2026-12-30T04:53:20.731042Z";
  record.source = keys.source.data ();
  record.source_count = static_cast<guint> (keys.source.size ());
  record.data = keys.data.data ();
  record.data_count = static_cast<guint> (keys.data.size ());
  return record;
}

TEST (MqttDiscoveryEntity, IsABinarySensorOfTheOneBooleanDataItemNamedFromTopicAndValues)
{
  const EventItem reason = item ("reason", EVENT_VALUE_INT, 3, "Saturation");
  const EventItem disruption = item ("disruption", EVENT_VALUE_BOOL, 0);
  EventItem fixed_reason = item ("reason", EVENT_VALUE_INT, 5);
  fixed_reason.fixed = TRUE;
  struct Case {
    const char *what;
    Keys keys;
    const char *name; /* nullptr: no entity */
    const char *state_key;
  };
  Case cases[] = {
      {"failure of a channel",
       {{"Device", "HardwareFailure", "RadarFailure"},
        {item ("channel", EVENT_VALUE_INT, 2)},
        {reason, disruption}},
       "Radar failure channel 2 Saturation",
       "disruption"},
      {"failure of the aggregate channel",
       {{"Device", "HardwareFailure", "RadarFailure"},
        {item ("channel", EVENT_VALUE_INT, -1, "Any")},
        {reason, disruption}},
       "Radar failure channel Any Saturation",
       "disruption"},
      {"scene change",
       {{"VideoSource", "GlobalSceneChange", "AnalyticsService"},
        {item ("Source", EVENT_VALUE_INT, 0)},
        {item ("State", EVENT_VALUE_BOOL, 0, nullptr, false)}},
       "Analytics service Source 0",
       "State"},
      {"a reason fixed at declaration without a nice name",
       {{"Device", "HardwareFailure", "RadarFailure"},
        {item ("channel", EVENT_VALUE_INT, 1)},
        {fixed_reason, disruption}},
       "Radar failure channel 1 reason 5",
       "disruption"},
      {"capitals kept together", {{"RFIDReaderState"}, {}, {disruption}}, "RFID reader state", "disruption"},
      {"tampering, an int",
       {{"RadarSource", "Tampering"}, {}, {item ("tampering", EVENT_VALUE_INT, 1)}},
       nullptr,
       nullptr},
      {"two booleans", {{"Device"}, {}, {disruption, item ("other", EVENT_VALUE_BOOL, 1)}}, nullptr, nullptr},
      {"no data", {{"Device"}, {item ("channel", EVENT_VALUE_INT, 1)}, {}}, nullptr, nullptr},
  };
  for (Case &c : cases) {
    SCOPED_TRACE (c.what);
    EventRecord record = record_of (c.keys);
    std::optional<DiscoveryEntity> entity = mqtt_discovery_entity (&record);
    if (c.name == nullptr) {
      EXPECT_FALSE (entity.has_value ()) << entity->name;
      continue;
    }
    ASSERT_TRUE (entity.has_value ());
    EXPECT_EQ (entity->name, c.name);
    EXPECT_EQ (entity->state_key, c.state_key);
  }
}

JsonObject *member_object (JsonObject *object, const char *name)
{
  return json_object_has_member (object, name) ? json_object_get_object_member (object, name) : nullptr;
}

TEST (MqttDiscoveryConfig, OffersEachEntityOnItsStateTopicAndGivesTheRemovedOnesAsRemoved)
{
  const DiscoveryDevice device = mqtt_discovery_device ("homeassistant", "site/device-7",
                                                        "site/device-7/status", "online", "offline", 1);
  EXPECT_EQ (device.config_topic, "homeassistant/device/corvane-site__device-7/config");
  const std::map<std::string, DiscoveryEntity> entities = {
      {"site/device-7/a/&1", {"A \"quoted\" name", "it's"}},
      {"site/device-7/b/&1", {"B", "disruption"}},
  };
  const std::string text =
      mqtt_discovery_config (device, entities, {mqtt_discovery_component_id ("site/device-7/c/&1")});
  g_autoptr (GError) error = nullptr;
  g_autoptr (JsonNode) root = json_from_string (text.c_str (), &error);
  ASSERT_NE (root, nullptr) << error->message << "\n" << text;
  JsonObject *config = json_node_get_object (root);

  JsonObject *dev = member_object (config, "device");
  ASSERT_NE (dev, nullptr) << text;
  JsonArray *identifiers = json_object_get_array_member (dev, "identifiers");
  ASSERT_EQ (json_array_get_length (identifiers), 1u);
  EXPECT_STREQ (json_array_get_string_element (identifiers, 0), device.id.c_str ());
  JsonObject *origin = member_object (config, "origin");
  ASSERT_NE (origin, nullptr) << text;
  EXPECT_STREQ (json_object_get_string_member (origin, "name"), "corvane-host");
  EXPECT_TRUE (json_object_has_member (origin, "sw_version"));
  EXPECT_STREQ (json_object_get_string_member (config, "availability_topic"), "site/device-7/status");

  JsonObject *components = member_object (config, "components");
  ASSERT_NE (components, nullptr) << text;
  EXPECT_EQ (json_object_get_size (components), 3u) << text;
  std::set<std::string> unique_ids;
  for (const auto &[topic, entity] : entities) {
    SCOPED_TRACE (topic);
    const std::string key = "corvane-" + mqtt_discovery_id (topic);
    JsonObject *component = member_object (components, key.c_str ());
    ASSERT_NE (component, nullptr) << text;
    EXPECT_STREQ (json_object_get_string_member (component, "platform"), "binary_sensor");
    EXPECT_STREQ (json_object_get_string_member (component, "name"), entity.name.c_str ());
    EXPECT_STREQ (json_object_get_string_member (component, "state_topic"), topic.c_str ());
    const char *unique_id = json_object_get_string_member (component, "unique_id");
    EXPECT_TRUE (only_id_characters (unique_id)) << unique_id;
    unique_ids.insert (unique_id);
    EXPECT_STREQ (json_object_get_string_member (component, "payload_on"), "true");
    EXPECT_STREQ (json_object_get_string_member (component, "payload_off"), "false");
  }
  EXPECT_EQ (unique_ids.size (), entities.size ());
  EXPECT_STREQ (json_object_get_string_member (member_object (components, "corvane-site__device-7__a___261"),
                                               "value_template"),
                "{{ value_json['Data']['it\\'s'] | string | lower }}");
  /* Removed: the platform alone. */
  JsonObject *removed = member_object (components, "corvane-site__device-7__c___261");
  ASSERT_NE (removed, nullptr) << text;
  EXPECT_EQ (json_object_get_size (removed), 1u) << text;
  EXPECT_STREQ (json_object_get_string_member (removed, "platform"), "binary_sensor");

  /* What a later run reads back of a config left retained: every component, offered or removed. */
  std::set<std::string> ids;
  for (const char *topic : {"site/device-7/a/&1", "site/device-7/b/&1", "site/device-7/c/&1"})
    ids.insert (mqtt_discovery_component_id (topic));
  EXPECT_EQ (mqtt_discovery_component_ids (text), ids);
  EXPECT_TRUE (mqtt_discovery_component_ids ("{\"name\":\"x\\\":{\\\"platform\\\":\"}").empty ())
      << "not from inside a string";
}

} // namespace
