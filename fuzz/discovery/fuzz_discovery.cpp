/* Home Assistant's discovery: a handful of events of any topic names, Source and Data items under
 * prefixes that their parser took. Every id (the device's, each component's and its unique id) is of
 * [a-zA-Z0-9_-] only, and distinct events (distinct topics) never share a component id; the device
 * config is JSON that gives back, per component, its state topic, name and state key (the value
 * template's string literal read as Home Assistant's template language reads it) and an entity id of
 * Home Assistant's form, and the reader of a retained config finds exactly its components again. */
#include "discovery.h"
#include "fuzz_support.h"
#include "mqtt_config.h"
#include "topic_mapping.h"

#include <json-glib/json-glib.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kMaxEvents = 6;
constexpr int kMaxNames = 4;
constexpr int kMaxItems = 3;

const char *const kWords[] = {"Device", "RadarFailure", "channel", "/", "",   "status",     "a/b",
                              "_",      "__",           "_2F",     "'", "\\", "a'] }} {{ ", "\xff",
                              "Any",    "\r\n"};
constexpr size_t kWordCount = G_N_ELEMENTS (kWords);

/* Namespaces: none, ONVIF's own (left out of topics), others. */
const char *const kNameSpaces[] = {nullptr, "tns1", "tnsbrov", "a_b"};

/* One event as a record shows it; its parts live as long as it does. */
struct Event {
  std::deque<std::string> texts;
  std::vector<const char *> names, name_spaces;
  std::vector<EventItem> source, data;
  EventRecord record{};
};

const char *keep (Event &event, std::string text)
{
  event.texts.push_back (std::move (text));
  return event.texts.back ().c_str ();
}

EventItem read_item (FuzzInput &in, Event &event)
{
  EventItem item{};
  item.name = keep (event, in.text (kWords, kWordCount));
  uint8_t how = in.byte ();
  item.type = how % 3 == 0 ? EVENT_VALUE_INT : how % 3 == 1 ? EVENT_VALUE_BOOL : EVENT_VALUE_STRING;
  item.has_value = (how & 0x10) == 0;
  if (item.has_value && item.type == EVENT_VALUE_STRING)
    item.text = keep (event, in.text (kWords, kWordCount));
  else if (item.has_value)
    item.number = item.type == EVENT_VALUE_BOOL ? in.byte () & 1 : in.byte () % 4 - 1;
  if ((how & 0x40) != 0)
    item.value_nice_name = keep (event, in.text (kWords, kWordCount));
  item.fixed = (how & 0x80) != 0;
  return item;
}

void read_event (FuzzInput &in, Event &event)
{
  int names = 1 + in.byte () % kMaxNames;
  for (int i = 0; i < names; i++) {
    event.names.push_back (keep (event, in.text (kWords, kWordCount)));
    event.name_spaces.push_back (kNameSpaces[in.byte () % G_N_ELEMENTS (kNameSpaces)]);
  }
  event.names.push_back (nullptr);
  event.name_spaces.push_back (nullptr);
  uint8_t counts = in.byte ();
  for (int i = 0; i < counts % (kMaxItems + 1); i++)
    event.source.push_back (read_item (in, event));
  for (int i = 0; i < counts / 16 % (kMaxItems + 1); i++)
    event.data.push_back (read_item (in, event));
  /* Member by member: what the record has beyond these stays zero. */
  event.record.record = "update";
  event.record.operation = EVENT_OPERATION_CHANGED;
  event.record.topic = "tns1:Device";
  event.record.topic_names = event.names.data ();
  event.record.topic_name_spaces = event.name_spaces.data ();
  event.record.property = (counts & 0x08) != 0;
  event.record.time = "2026-12-30T04:53:20.731042Z";
  event.record.changed = "2026-12-30T04:53:19.000001Z";
  event.record.source = event.source.data ();
  event.record.source_count = static_cast<guint> (event.source.size ());
  event.record.data = event.data.data ();
  event.record.data_count = static_cast<guint> (event.data.size ());
}

bool is_id (const std::string &id)
{
  if (id.empty ())
    return false;
  for (char c : id)
    if (!g_ascii_isalnum (c) && c != '_' && c != '-')
      return false;
  return true;
}

/* A prefix as its parser gives it: the text when it takes it, else the usual one. */
std::string prefix (FuzzInput &in, const char *usual)
{
  std::string text = in.text (kWords, kWordCount);
  std::string parsed;
  return mqtt_topic_prefix_parse (text.c_str (), "prefix", parsed, nullptr) ? parsed : usual;
}

/* The string literal at the start of text, as Home Assistant's template language reads it ('...' with
 * \ before a character standing for it); false when it is none or does not end. */
bool read_literal (const std::string &text, size_t &at, std::string &value)
{
  if (at >= text.size () || text[at] != '\'')
    return false;
  value.clear ();
  for (at++; at < text.size (); at++) {
    if (text[at] == '\'') {
      at++;
      return true;
    }
    if (text[at] == '\\' && ++at == text.size ())
      return false;
    value += text[at];
  }
  return false;
}

const char *member_string (JsonObject *object, const char *name)
{
  JsonNode *node = json_object_get_member (object, name);
  return node != nullptr && JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_STRING
             ? json_node_get_string (node)
             : nullptr;
}

void check_config (const std::string &config, const DiscoveryDevice &device,
                   const std::map<std::string, DiscoveryEntity> &entities,
                   const std::set<std::string> &removed)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  g_autoptr (GError) error = nullptr;
  fuzz_check (
      json_parser_load_from_data (parser, config.data (), static_cast<gssize> (config.size ()), &error),
      "the config does not parse (%s): %s", error != nullptr ? error->message : "",
      fuzz_quote (config).c_str ());
  JsonNode *root = json_parser_get_root (parser);
  fuzz_check (root != nullptr && JSON_NODE_HOLDS_OBJECT (root), "the config is not an object");
  JsonObject *object = json_node_get_object (root);
  JsonObject *device_object = json_object_get_object_member (object, "device");
  JsonArray *identifiers = json_object_get_array_member (device_object, "identifiers");
  fuzz_check (json_array_get_length (identifiers) == 1 &&
                  device.id == json_array_get_string_element (identifiers, 0),
              "the config does not identify the device %s", device.id.c_str ());

  /* Every component once, by its id: the entities' and the removed ones'. */
  std::set<std::string> expected = removed;
  for (const auto &[topic, entity] : entities)
    expected.insert (mqtt_discovery_component_id (topic));
  JsonObject *components = json_object_get_object_member (object, "components");
  std::set<std::string> ids;
  for (GList *name = json_object_get_members (components); name != nullptr;
       name = g_list_delete_link (name, name))
    ids.insert (static_cast<const char *> (name->data));
  fuzz_check (ids == expected && json_object_get_size (components) == expected.size (),
              "the config has %u components for %zu", json_object_get_size (components), expected.size ());
  fuzz_check (mqtt_discovery_component_ids (config) == expected,
              "the components read back from the config differ");

  for (const auto &[topic, entity] : entities) {
    const std::string id = mqtt_discovery_component_id (topic);
    JsonObject *component = json_object_get_object_member (components, id.c_str ());
    const char *unique_id = member_string (component, "unique_id");
    const char *state_topic = member_string (component, "state_topic");
    const char *name = member_string (component, "name");
    fuzz_check (unique_id != nullptr && unique_id == id, "component %s has the unique id %s", id.c_str (),
                unique_id != nullptr ? unique_id : "(none)");
    g_autofree char *entity_name = g_utf8_make_valid (entity.name.c_str (), -1);
    fuzz_check (state_topic != nullptr && state_topic == topic && name != nullptr &&
                    g_strcmp0 (name, entity_name) == 0,
                "component %s does not give back its state topic %s or name %s", id.c_str (),
                fuzz_quote (topic).c_str (), fuzz_quote (entity.name).c_str ());
    /* The template picks the state key, and nothing else. */
    const char *value_template = member_string (component, "value_template");
    const std::string opening = "{{ value_json['Data'][";
    const std::string closing = "] | string | lower if value_json is defined else '' }}";
    const std::string text = value_template != nullptr ? value_template : "";
    size_t at = opening.size ();
    std::string key;
    const bool read = text.compare (0, opening.size (), opening) == 0 && read_literal (text, at, key) &&
                      text.compare (at, std::string::npos, closing) == 0;
    g_autofree char *state_key = g_utf8_make_valid (entity.state_key.c_str (), -1);
    fuzz_check (read && key == state_key, "component %s: the template %s does not pick the key %s",
                id.c_str (), fuzz_quote (text).c_str (), fuzz_quote (entity.state_key).c_str ());
    /* An entity id of Home Assistant's form: [a-z0-9_], no "__", no '_' at either end. */
    const char *object_id = member_string (component, "object_id");
    const char *entity_id = member_string (component, "default_entity_id");
    const std::string object = object_id != nullptr ? object_id : "";
    bool valid = !object.empty () && object.size () <= 200 && object.front () != '_' &&
                 object.back () != '_' && object.find ("__") == std::string::npos;
    for (char c : object)
      valid = valid && (g_ascii_islower (c) || g_ascii_isdigit (c) || c == '_');
    fuzz_check (valid && entity_id != nullptr && entity_id == "binary_sensor." + object,
                "component %s: the entity id %s (object id %s)", id.c_str (),
                entity_id ? entity_id : "(none)", fuzz_quote (object).c_str ());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzInput in (data, size);
  const std::string topic_prefix = prefix (in, "site/device-7");
  const std::string discovery_prefix = prefix (in, "homeassistant");
  const DiscoveryDevice device = mqtt_discovery_device (discovery_prefix, topic_prefix,
                                                        topic_prefix + "/status", "online", "offline", 1);
  fuzz_check (is_id (device.id), "the device id %s", fuzz_quote (device.id).c_str ());
  fuzz_check (device.config_topic == discovery_prefix + "/device/" + device.id + "/config",
              "the config topic %s", fuzz_quote (device.config_topic).c_str ());

  /* Ids of any two texts: of id characters, and equal only for equal texts. */
  const std::string first = in.text (kWords, kWordCount), second = in.text (kWords, kWordCount);
  const std::string first_id = mqtt_discovery_id (first), second_id = mqtt_discovery_id (second);
  fuzz_check ((first.empty () || is_id (first_id)) && (second.empty () || is_id (second_id)),
              "the ids %s of %s and %s of %s", fuzz_quote (first_id).c_str (), fuzz_quote (first).c_str (),
              fuzz_quote (second_id).c_str (), fuzz_quote (second).c_str ());
  fuzz_check ((first_id == second_id) == (first == second), "%s and %s share the id %s",
              fuzz_quote (first).c_str (), fuzz_quote (second).c_str (), fuzz_quote (first_id).c_str ());

  std::deque<Event> events (1 + in.byte () % kMaxEvents);
  std::map<std::string, DiscoveryEntity> entities;
  std::map<std::string, std::string> topic_of_id;
  std::set<std::string> removed;
  for (Event &event : events) {
    read_event (in, event);
    const std::string topic = mqtt_event_topic (topic_prefix, &event.record);
    if (topic.empty ())
      continue; /* not published */
    const std::string id = mqtt_discovery_component_id (topic);
    fuzz_check (is_id (id), "the component id %s of %s", fuzz_quote (id).c_str (),
                fuzz_quote (topic).c_str ());
    auto [place, fresh] = topic_of_id.emplace (id, topic);
    fuzz_check (fresh || place->second == topic, "the topics %s and %s share the component id %s",
                fuzz_quote (place->second).c_str (), fuzz_quote (topic).c_str (), id.c_str ());
    std::optional<DiscoveryEntity> entity = mqtt_discovery_entity (&event.record);
    /* Now and then an event is withdrawn: its component goes as removed. */
    if ((in.byte () & 3) == 0)
      removed.insert (id);
    else if (entity.has_value ())
      entities[topic] = *entity;
  }
  for (const auto &[topic, entity] : entities)
    removed.erase (mqtt_discovery_component_id (topic));
  check_config (mqtt_discovery_config (device, entities, {removed.begin (), removed.end ()}), device,
                entities, removed);
  return 0;
}
