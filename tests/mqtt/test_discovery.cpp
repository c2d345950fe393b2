/* Home Assistant's discovery: the ids, which events are binary sensors and by what name, and the
 * device config as Home Assistant reads it. */
#include "discovery.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <set>
#include <vector>

namespace {

// Passes for the empty id too, which the empty text in the first test may give.
bool only_id_characters (const std::string &id)
{
  for (char c : id)
    if (!g_ascii_isalnum (c) && c != '_' && c != '-')
      return false;
  return true;
}

// Checks the id mapping from both sides: distinct texts give distinct ids, and a component id can
// be turned back into its exact topic, even for the empty text and a byte that is not UTF-8.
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
  // A set drops duplicates, so two texts that shared an id would leave it smaller than the table
  // of texts.
  std::set<std::string> ids;
  for (const char *text : texts) {
    SCOPED_TRACE (text);
    std::string id = mqtt_discovery_id (text);
    EXPECT_TRUE (only_id_characters (id)) << id;
    ids.insert (id);
  }
  EXPECT_EQ (ids.size (), G_N_ELEMENTS (texts));
  // A slash becomes two underscores. An underscore in the text therefore needs another form, or
  // "site/device-7" and "site__device-7" would meet in one id.
  EXPECT_EQ (mqtt_discovery_id ("site/device-7"), "site__device-7") << "readable where it can be";
  /* A component id gives its state topic back: what a later run knows of a component it removed. */
  for (const char *text : texts) {
    EXPECT_EQ (mqtt_discovery_component_topic (mqtt_discovery_component_id (text)), text);
  }
  // None of these can come from a topic: the first lacks the "corvane-" start, the second ends
  // where an escape begins, the third has one hex digit instead of two, and the last has letters
  // that are not hex. Each must give the empty string.
  for (const char *other : {"site__device-7", "corvane-a_", "corvane-a_4", "corvane-a_XY"})
    EXPECT_EQ (mqtt_discovery_component_topic (other), "") << other;
}

/* A retained config is anyone's: only ids of topics under the prefix that may be published to are
 * taken back, the others would be offered to Home Assistant and listened to. */
TEST (MqttDiscoveryRetainedTopic, TakesOnlyPublishableTopicsUnderThePrefix)
{
  const std::string prefix = "site/device-7";
  // The accepted case, so that the refusals below can't pass merely because everything is refused.
  EXPECT_EQ (mqtt_discovery_retained_topic (mqtt_discovery_component_id (prefix + "/a/&1"), prefix),
             prefix + "/a/&1");
  // Each id differs from an acceptable one in a single respect. Several are harmless until
  // decoded: "_2B" turns into a plus sign and "_00" into a NUL, so the check has to look at the
  // decoded topic and not at the id. "site__device-70__a" decodes to "site/device-70/a", which
  // begins with the prefix as text but not as a topic level.
  const struct {
    const char *id;
    const char *why;
  } bad[] = {
      {"corvane-other__a", "another prefix"},
      {"corvane-site__device-70__a", "a prefix that only begins alike"},
      {"corvane-site__device-7", "the prefix itself"},
      {"corvane-site__device-7__", "nothing below the prefix"},
      {"corvane-site__device-7__a__+", "a wildcard"},
      {"corvane-site__device-7__a__#", "a multi-level wildcard"},
      {"corvane-site__device-7__a_2B", "an escaped wildcard"},
      {"corvane-site__device-7__a_00b", "an escaped NUL"},
      {"corvane-site__device-7__a_FF", "not UTF-8"},
      {"corvane-site__device-7__a_01", "a control character"},
      {"corvane-site__device-7__a_X", "not of our escapes"},
      {"site__device-7__a", "not of our components"},
  };
  for (const auto &[id, why] : bad)
    EXPECT_EQ (mqtt_discovery_retained_topic (id, prefix), "") << id << ": " << why;
}

EventItem item (const char *name, int type, int number, const char *nice_name = nullptr,
                bool has_value = true)
{
  // Value-initialised, so the fields not set here are zero, fixed among them; a test that needs a
  // fixed item sets it afterwards. The strings are borrowed from the caller.
  EventItem item{};
  item.name = name;
  item.type = type;
  item.has_value = has_value;
  item.number = number;
  item.value_nice_name = nice_name;
  return item;
}

// Owns the arrays that an EventRecord merely points into. It has to outlive the record made from
// it and stay unchanged while that record is in use.
struct Keys {
  std::vector<const char *> topic;
  std::vector<EventItem> source;
  std::vector<EventItem> data;
};

EventRecord record_of (Keys &keys)
{
  // topic_names carries no count, so a null ends it. It is added before data() is taken, because
  // push_back may move the array. Each call adds another null to the caller's Keys, which is why
  // they are passed by a non-const reference.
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

// Runs events through mqtt_discovery_entity and compares the name, the key of the boolean item and
// the device class. An event with no boolean data item, or with two, must give no entity, since
// there would be no single state to show.
TEST (MqttDiscoveryEntity, IsABinarySensorOfTheOneBooleanDataItemNamedFromTopicAndValues)
{
  const EventItem reason = item ("reason", EVENT_VALUE_INT, 3, "Saturation");
  const EventItem disruption = item ("disruption", EVENT_VALUE_BOOL, 0);
  // The same item as reason, but fixed and without a nice name: the expected entity name then has
  // to fall back on the item's own name and number, "reason 5".
  EventItem fixed_reason = item ("reason", EVENT_VALUE_INT, 5);
  fixed_reason.fixed = TRUE;
  struct Case {
    const char *what;
    Keys keys;
    const char *name; /* nullptr: no entity */
    const char *state_key;
    const char *device_class;
  };
  // The first name is put together as "Radar failure" from the last topic name, "channel 2" from
  // the source item and "Saturation" from the nice name of the reason. A trailing
  // "AnalyticsService" is passed over when another name stands before it, which gives "Global
  // scene change", but is used when it is alone. In "RFIDReaderState" the run of capitals stays
  // one word, up to the capital that begins "Reader".
  Case cases[] = {
      {"failure of a channel",
       {{"Device", "HardwareFailure", "RadarFailure"},
        {item ("channel", EVENT_VALUE_INT, 2)},
        {reason, disruption}},
       "Radar failure channel 2 Saturation",
       "disruption",
       "problem"},
      {"failure of the aggregate channel",
       {{"Device", "HardwareFailure", "RadarFailure"},
        {item ("channel", EVENT_VALUE_INT, -1, "Any")},
        {reason, disruption}},
       "Radar failure channel Any Saturation",
       "disruption",
       "problem"},
      {"scene change",
       {{"VideoSource", "GlobalSceneChange", "AnalyticsService"},
        {item ("Source", EVENT_VALUE_INT, 0)},
        {item ("State", EVENT_VALUE_BOOL, 0, nullptr, false)}},
       "Global scene change Source 0",
       "State",
       ""},
      {"a reason fixed at declaration without a nice name",
       {{"Device", "HardwareFailure", "RadarFailure"},
        {item ("channel", EVENT_VALUE_INT, 1)},
        {fixed_reason, disruption}},
       "Radar failure channel 1 reason 5",
       "disruption",
       "problem"},
      {"capitals kept together",
       {{"RFIDReaderState"}, {}, {disruption}},
       "RFID reader state",
       "disruption",
       ""},
      {"a service alone names the event",
       {{"AnalyticsService"}, {}, {disruption}},
       "Analytics service",
       "disruption",
       ""},
      {"tampering, an int",
       {{"RadarSource", "Tampering"}, {}, {item ("tampering", EVENT_VALUE_INT, 1)}},
       nullptr,
       nullptr,
       nullptr},
      {"two booleans",
       {{"Device"}, {}, {disruption, item ("other", EVENT_VALUE_BOOL, 1)}},
       nullptr,
       nullptr,
       nullptr},
      {"no data", {{"Device"}, {item ("channel", EVENT_VALUE_INT, 1)}, {}}, nullptr, nullptr, nullptr},
  };
  // Not const, because record_of appends to the case's keys.
  for (Case &c : cases) {
    SCOPED_TRACE (c.what);
    EventRecord record = record_of (c.keys);
    std::optional<DiscoveryEntity> entity = mqtt_discovery_entity (&record);
    // The message after EXPECT_FALSE is evaluated only when the check fails, so an empty entity is
    // never dereferenced for its name.
    if (c.name == nullptr) {
      EXPECT_FALSE (entity.has_value ()) << entity->name;
      continue;
    }
    // ASSERT rather than EXPECT: the lines below dereference the entity, so the test has to end
    // here without one.
    ASSERT_TRUE (entity.has_value ());
    EXPECT_EQ (entity->name, c.name);
    EXPECT_EQ (entity->state_key, c.state_key);
    EXPECT_EQ (entity->device_class, c.device_class);
  }
}

// Gives null for a missing member, without the warning that json-glib logs when asked for one, so
// that the caller can assert on it. The object belongs to its parent and lives as long as the
// parsed root.
JsonObject *member_object (JsonObject *object, const char *name)
{
  return json_object_has_member (object, name) ? json_object_get_object_member (object, name) : nullptr;
}

// Builds a config with three entities and one removed component, parses it as JSON and checks the
// fields one by one, then has mqtt_discovery_component_ids read the same text back.
TEST (MqttDiscoveryConfig, OffersEachEntityOnItsStateTopicAndGivesTheRemovedOnesAsRemoved)
{
  const DiscoveryDevice device = mqtt_discovery_device ("homeassistant", "site/device-7",
                                                        "site/device-7/status", "online", "offline", 1);
  EXPECT_EQ (device.config_topic, "homeassistant/device/corvane-site__device-7/config");
  const std::map<std::string, DiscoveryEntity> entities = {
      {"site/device-7/a/&1", {"A \"quoted\" name", "it's", ""}},
      {"site/device-7/b/&1", {"B", "disruption", "problem"}},
      /* An empty key is a key like any: named and templated, not taken for one known by id alone. */
      {"site/device-7/d/&1", {"D", "", ""}},
  };
  // The entities are keyed by state topic, but the removed ones are given as component ids, the
  // form in which a later run finds them in a retained config.
  const std::string text =
      mqtt_discovery_config (device, entities, {mqtt_discovery_component_id ("site/device-7/c/&1")});
  g_autoptr (GError) error = nullptr;
  // root owns every object and string read below, so none of them is freed and all stay valid
  // until the test ends.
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
  /* Availability is each component's own: a device-level topic would clash with their lists. */
  EXPECT_FALSE (json_object_has_member (config, "availability_topic")) << text;

  JsonObject *components = member_object (config, "components");
  ASSERT_NE (components, nullptr) << text;
  // Three offered and one removed.
  EXPECT_EQ (json_object_get_size (components), 4u) << text;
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
    // These have to equal what the value template renders, and it ends in "lower"; that is why
    // they are in lower case.
    EXPECT_STREQ (json_object_get_string_member (component, "payload_on"), "true");
    EXPECT_STREQ (json_object_get_string_member (component, "payload_off"), "false");
    EXPECT_EQ (json_object_get_int_member (component, "qos"), 1);
    // Compares two truths: the member must be missing exactly when the entity has no class, so an
    // empty device_class in the config fails as well.
    EXPECT_EQ (entity.device_class.empty (), !json_object_has_member (component, "device_class"));
    if (!entity.device_class.empty ()) {
      EXPECT_STREQ (json_object_get_string_member (component, "device_class"), entity.device_class.c_str ());
    }
    const std::string object_id = json_object_get_string_member (component, "object_id");
    EXPECT_EQ (std::string ("binary_sensor.") + object_id,
               json_object_get_string_member (component, "default_entity_id"));
    // With "all", Home Assistant shows the entity as available only while both topics say so: the
    // status of the device and the entity's own state topic, which stops doing so when its event
    // is withdrawn.
    EXPECT_STREQ (json_object_get_string_member (component, "availability_mode"), "all");
    JsonArray *availability = json_object_get_array_member (component, "availability");
    ASSERT_EQ (json_array_get_length (availability), 2u) << text;
    EXPECT_STREQ (json_object_get_string_member (json_array_get_object_element (availability, 0), "topic"),
                  "site/device-7/status");
    EXPECT_STREQ (json_object_get_string_member (json_array_get_object_element (availability, 1), "topic"),
                  topic.c_str ());
  }
  EXPECT_EQ (unique_ids.size (), entities.size ());
  // The id ends in "a___261" because "/" gives "__" and "&" gives "_26", followed by the 1. The
  // quote in the key is escaped for Jinja, where it would otherwise end the string literal.
  EXPECT_STREQ (json_object_get_string_member (member_object (components, "corvane-site__device-7__a___261"),
                                               "value_template"),
                "{{ value_json['Data']['it\\'s'] | string | lower if value_json is defined else '' }}");
  EXPECT_STREQ (json_object_get_string_member (member_object (components, "corvane-site__device-7__d___261"),
                                               "value_template"),
                "{{ value_json['Data'][''] | string | lower if value_json is defined else '' }}");
  /* Removed: the platform alone. */
  JsonObject *removed = member_object (components, "corvane-site__device-7__c___261");
  // One member in all: a component that still had a name or a topic would fail the size check
  // below.
  ASSERT_NE (removed, nullptr) << text;
  EXPECT_EQ (json_object_get_size (removed), 1u) << text;
  EXPECT_STREQ (json_object_get_string_member (removed, "platform"), "binary_sensor");

  /* What a later run reads back of a config left retained: every component, offered or removed. */
  std::set<std::string> ids;
  for (const char *topic :
       {"site/device-7/a/&1", "site/device-7/b/&1", "site/device-7/c/&1", "site/device-7/d/&1"})
    ids.insert (mqtt_discovery_component_id (topic));
  std::set<std::string> removed_ids;
  // The return value holds every component, and the set passed in receives those given by platform
  // alone.
  EXPECT_EQ (mqtt_discovery_component_ids (text, &removed_ids), ids);
  EXPECT_EQ (removed_ids, std::set<std::string>{mqtt_discovery_component_id ("site/device-7/c/&1")});
  // The value of "name" contains text that looks like the start of a component once its escapes
  // are undone. Searching the raw text for that pattern could take it for one.
  EXPECT_TRUE (mqtt_discovery_component_ids ("{\"name\":\"x\\\":{\\\"platform\\\":\"}").empty ())
      << "not from inside a string";
}

/* Home Assistant up to its 2025 releases stops reading a config at a component still busy with the
 * one before: the removed ones lead, in the order given, and one offered is never given as removed. */
TEST (MqttDiscoveryConfig, GivesTheRemovedOnesFirstInTheOrderGiven)
{
  const DiscoveryDevice device = mqtt_discovery_device ("homeassistant", "site/device-7",
                                                        "site/device-7/status", "online", "offline", 1);
  const std::string a = mqtt_discovery_component_id ("site/device-7/a/&1");
  const std::string y = mqtt_discovery_component_id ("site/device-7/y/&1");
  const std::string z = mqtt_discovery_component_id ("site/device-7/z/&1");
  // The id of a is both offered and in the list of removed ones. The expected order is z, y and
  // then a, where a appears once, as offered.
  const std::string text =
      mqtt_discovery_config (device, {{"site/device-7/a/&1", {"A", "disruption", "problem"}}}, {z, a, y});
  // The search includes the quotes and the opening brace, so it finds the id as the key of an
  // object and not inside a topic or another id. It relies on the config having no space after the
  // colon.
  const size_t at_a = text.find ("\"" + a + "\":{"), at_y = text.find ("\"" + y + "\":{"),
               at_z = text.find ("\"" + z + "\":{");
  ASSERT_NE (at_a, std::string::npos) << text;
  ASSERT_NE (at_y, std::string::npos) << text;
  ASSERT_NE (at_z, std::string::npos) << text;
  EXPECT_LT (at_z, at_y) << text;
  EXPECT_LT (at_y, at_a) << text;
  std::set<std::string> removed;
  EXPECT_EQ (mqtt_discovery_component_ids (text, &removed), (std::set<std::string>{a, y, z}));
  EXPECT_EQ (removed, (std::set<std::string>{y, z})) << "the offered one stays offered";
}

/* A config's component by id, with its templates; the test fails when it is missing. */
struct Templates {
  std::string value;
  std::string availability; /* of the component's own state topic */
};

Templates templates_of (const std::string &config, const std::string &id)
{
  Templates templates;
  // Parse errors are not asked for: text that is no JSON gives a null root and ends in the failure
  // below, which prints the whole config.
  g_autoptr (JsonNode) root = json_from_string (config.c_str (), nullptr);
  JsonObject *components = root ? member_object (json_node_get_object (root), "components") : nullptr;
  JsonObject *component = components ? member_object (components, id.c_str ()) : nullptr;
  if (component == nullptr) {
    // Records the failure and goes on with empty templates, because an ASSERT can't be used in a
    // function that returns a value.
    ADD_FAILURE () << "no component " << id << " in " << config;
    return templates;
  }
  templates.value = json_object_get_string_member (component, "value_template");
  JsonArray *availability = json_object_get_array_member (component, "availability");
  // Entry 0 is the status topic of the device and entry 1 the component's own state topic, the
  // order that the config test checks.
  templates.availability =
      json_object_get_string_member (json_array_get_object_element (availability, 1), "value_template");
  return templates;
}

/* The template rendered by Jinja as Home Assistant's MQTT integration renders it: `value` is the
 * payload, `value_json` the payload parsed as JSON, undefined when it is not JSON. "error: ..." for a
 * template error (Home Assistant logs one at ERROR for each such message). */
std::string rendered (const std::string &template_text, const std::string &payload)
{
  // The template is sys.argv[1] and the payload sys.argv[2], passed as arguments without a shell,
  // so quotes and braces arrive unchanged. An empty payload makes json.loads raise a ValueError,
  // which leaves value_json undefined, the case that the templates' "is defined" test is for.
  static const char script[] =
      "import json, sys, jinja2\n"
      "variables = {'value': sys.argv[2]}\n"
      "try:\n"
      "    variables['value_json'] = json.loads(sys.argv[2])\n"
      "except ValueError:\n"
      "    pass\n"
      "try:\n"
      "    sys.stdout.write(jinja2.Environment().from_string(sys.argv[1]).render(**variables))\n"
      "except jinja2.TemplateError as error:\n"
      "    sys.stdout.write('error: %s' % error)\n";
  /* The python that scripts/install-deps gives jinja2 to. */
  const char *argv[] = {"/usr/bin/python3", "-c", script, template_text.c_str (), payload.c_str (), nullptr};
  g_autofree char *out = nullptr;
  g_autofree char *err = nullptr;
  gint status = 0;
  g_autoptr (GError) error = nullptr;
  // A python that can't be started or that fails gives its reason as the result. It equals no
  // expected value, so the comparison in the test fails and prints it.
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                     &err, &status, &error))
    return std::string ("cannot run python3: ") + error->message;
  if (!g_spawn_check_wait_status (status, nullptr))
    return std::string ("python3 with jinja2 failed (scripts/install-deps installs it): ") + err;
  return out;
}

/* Every payload the runner can publish on a state topic, the clear of a withdrawn event among them,
 * through the templates the config sends, as Jinja renders them: never an error; the state, or
 * nothing (which Home Assistant skips) for a clear; available only while the topic holds a state. */
TEST (MqttDiscoveryConfig, TemplatesRenderEveryPayloadOfTheStateTopicWithoutAnError)
{
  const DiscoveryDevice device = mqtt_discovery_device ("homeassistant", "site/device-7",
                                                        "site/device-7/status", "online", "offline", 1);
  const std::string topic = "site/device-7/onvif-ej/x/&1";
  const std::string config = mqtt_discovery_config (device, {{topic, {"X", "disruption", "problem"}}});
  const Templates templates = templates_of (config, mqtt_discovery_component_id (topic));
  struct Case {
    const char *what;
    const char *payload;
    const char *state;
    const char *available;
  };
  // The JSON boolean becomes "True" as a string in Jinja and matches "true" only after "lower".
  // The clear is the empty payload: its state renders to nothing and its availability to
  // "offline".
  const Case cases[] = {
      {"a failure",
       R"({"UtcTime":"2026-12-30T04:53:20.731042Z","Source":{"channel":"1"},"Data":{"reason":"3","disruption":"true"}})",
       "true", "online"},
      {"no failure",
       R"({"UtcTime":"2026-12-30T04:53:20.731042Z","Source":{"channel":"1"},"Data":{"reason":"3","disruption":"false"}})",
       "false", "online"},
      {"a JSON boolean", R"({"Data":{"disruption":true}})", "true", "online"},
      {"the clear of a withdrawn event", "", "", "offline"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    EXPECT_EQ (rendered (templates.value, c.payload), c.state);
    EXPECT_EQ (rendered (templates.availability, c.payload), c.available);
  }
  /* A key with a quote stays one string literal. */
  const std::string quoted = templates_of (mqtt_discovery_config (device, {{topic, {"X", "it's", ""}}}),
                                           mqtt_discovery_component_id (topic))
                                 .value;
  // Shows two things at once: the key with the quote is found in the payload, and "TRUE" comes out
  // in lower case.
  EXPECT_EQ (rendered (quoted, R"({"Data":{"it's":"TRUE"}})"), "true");
}

// The rule for the part of an entity id behind the dot: lower-case letters, digits and single
// underscores, with none at either end. The empty string is refused first, since front and back
// need a character.
bool entity_id_object (const std::string &id)
{
  if (id.empty () || id.front () == '_' || id.back () == '_' || id.find ("__") != std::string::npos)
    return false;
  for (char c : id)
    if (!g_ascii_islower (c) && !g_ascii_isdigit (c) && c != '_')
      return false;
  return true;
}

/* Devices whose names slug alike ("a/b", "a_b", "A B") and entities that do: distinct object ids
 * all the same, each a valid object id of an entity id and readable; a huge name is bounded. */
TEST (MqttDiscoveryObjectId, IsAReadableSlugAndDistinctForDistinctUniqueIds)
{
  const DiscoveryEntity saturation{"Radar failure channel 1 Saturation", "disruption", "problem"};
  std::set<std::string> ids;
  int made = 0;
  // Four prefixes that all slug to "a_b", each with two topics that differ in a slash against an
  // underscore, make eight ids. The entity is the same throughout, so just the unique id, which is
  // made from prefix and topic, can tell the two topics of a prefix apart.
  for (const char *prefix : {"a/b", "a_b", "A B", "a-b"})
    for (const char *topic : {"/onvif-ej/x/&1/3", "/onvif-ej/x/&1_3"}) {
      const DiscoveryDevice device =
          mqtt_discovery_device ("homeassistant", prefix, "s", "online", "offline", 1);
      const std::string id = mqtt_discovery_object_id (
          device, saturation, mqtt_discovery_component_id (std::string (prefix) + topic));
      SCOPED_TRACE (id);
      EXPECT_TRUE (entity_id_object (id));
      // rfind with position 0 tests whether the id starts with this text. The underscore at its
      // end requires a further part after the readable one, and that part has to carry the
      // difference.
      EXPECT_EQ (id.rfind ("a_b_radar_failure_channel_1_saturation_", 0), 0u);
      ids.insert (id);
      made++;
    }
  // All eight have to be distinct; a repeated id would leave the set smaller than the count.
  EXPECT_EQ (ids.size (), static_cast<size_t> (made));

  const DiscoveryDevice device = mqtt_discovery_device ("homeassistant", "d", "s", "online", "offline", 1);
  const std::string huge =
      mqtt_discovery_object_id (device, {std::string (5000, 'x'), "disruption", ""}, "u");
  // The name alone has 5000 characters, so it has to be cut, and the result must still be valid,
  // for example without an underscore left at the end or doubled at the cut.
  EXPECT_LE (huge.size (), 200u);
  EXPECT_TRUE (entity_id_object (huge));
  // A name without a single letter or digit leaves nothing to slug, and the id must still not be
  // empty or contain a double underscore.
  EXPECT_TRUE (entity_id_object (mqtt_discovery_object_id (device, {"…", "disruption", ""}, "u")));
}

} // namespace
