/* Home Assistant's discovery: the ids, the entity of an event, and the device config. */
#include "discovery.h"
#include "corvane_version.h"
#include "mqtt_config.h"
#include "topic_mapping.h"

#include <glib.h>

namespace {

constexpr const char kPlatform[] = "binary_sensor";
constexpr const char kOrigin[] = "corvane-host";
/* Ahead of every id, so that ours stand apart from other programs' ids in Home Assistant. */
constexpr const char kIdPrefix[] = "corvane-";
/* The state as text, whether the payload carries it as a string or a JSON boolean. */
constexpr const char kOn[] = "true";
constexpr const char kOff[] = "false";

bool is_upper (char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower (char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/* "RadarFailure" as "Radar failure", "RFIDReader" as "RFID reader": words at case changes, all but
 * the first in lower case unless they are all capitals. */
std::string readable (const char *level)
{
  std::string text;
  std::string word;
  auto end_word = [&] () {
    if (word.empty ())
      return;
    bool capitals = word.size () > 1;
    for (char c : word)
      capitals = capitals && !is_lower (c);
    if (!text.empty ()) {
      text += ' ';
      if (!capitals)
        word[0] = g_ascii_tolower (word[0]);
    }
    text += word;
    word.clear ();
  };
  for (const char *p = level; *p != '\0'; p++) {
    const char c = *p;
    if (c == '_' || c == '-' || c == ' ') {
      end_word ();
      continue;
    }
    const bool starts_word = is_upper (c) && !word.empty () &&
                             (is_lower (word.back ()) || (is_upper (word.back ()) && is_lower (p[1])));
    if (starts_word)
      end_word ();
    word += c;
  }
  end_word ();
  if (!text.empty ())
    text[0] = g_ascii_toupper (text[0]);
  return text;
}

std::string value_text (const EventItem &item)
{
  return item.value_nice_name != nullptr ? item.value_nice_name : mqtt_item_text (item);
}

void append_word (std::string &name, const std::string &word)
{
  if (word.empty ())
    return;
  if (!name.empty ())
    name += ' ';
  name += word;
}

void member (GString *json, const char *name, const std::string &value)
{
  event_json_append_string (json, name);
  g_string_append_c (json, ':');
  event_json_append_string (json, value.c_str ());
}

/* A string literal of the template language: quoted, with its backslashes and quotes escaped. */
std::string template_string (const std::string &text)
{
  std::string literal = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'')
      literal += '\\';
    literal += c;
  }
  return literal + "'";
}

/* The entity's state from its state topic. A cleared topic (an empty payload) is no JSON: the guard
 * renders nothing for it, which Home Assistant skips, instead of an error for every clear. */
std::string value_template (const DiscoveryEntity &entity)
{
  return "{{ value_json['Data'][" + template_string (entity.state_key) +
         "] | string | lower if value_json is defined else '' }}";
}

/* An entity is available while the runner is online and its event declared: its state topic holds a
 * state. Both must say so (availability_mode all). A device-level availability_topic would clash
 * with this list in every component, so the list is the components' own. */
void availability (GString *json, const DiscoveryDevice &device, const std::string &state_topic)
{
  g_string_append (json, "\"availability_mode\":\"all\",\"availability\":[{");
  member (json, "topic", device.availability_topic);
  g_string_append_c (json, ',');
  member (json, "payload_available", device.payload_available);
  g_string_append_c (json, ',');
  member (json, "payload_not_available", device.payload_not_available);
  g_string_append (json, "},{");
  member (json, "topic", state_topic);
  g_string_append_c (json, ',');
  member (json, "value_template",
          "{{ " + template_string (device.payload_available) + " if value else " +
              template_string (device.payload_not_available) + " }}");
  g_string_append_c (json, ',');
  member (json, "payload_available", device.payload_available);
  g_string_append_c (json, ',');
  member (json, "payload_not_available", device.payload_not_available);
  g_string_append (json, "}]");
}

void component (GString *json, const DiscoveryDevice &device, const std::string &id,
                const std::string &state_topic, const DiscoveryEntity *entity)
{
  event_json_append_string (json, id.c_str ());
  g_string_append (json, ":{");
  member (json, "platform", kPlatform);
  if (entity != nullptr) {
    /* One known by its id alone (read back from a config left earlier) has no name and no state key:
     * offered only to be removed at once, it needs neither. */
    const bool known = entity->known;
    if (known) {
      g_string_append_c (json, ',');
      member (json, "name", entity->name);
    }
    g_string_append_c (json, ',');
    member (json, "unique_id", id);
    /* The entity id: default_entity_id since 2025.10, object_id before (each ignores the other). */
    const std::string object_id = mqtt_discovery_object_id (device, *entity, id);
    g_string_append_c (json, ',');
    member (json, "default_entity_id", std::string (kPlatform) + "." + object_id);
    g_string_append_c (json, ',');
    member (json, "object_id", object_id);
    if (!entity->device_class.empty ()) {
      g_string_append_c (json, ',');
      member (json, "device_class", entity->device_class);
    }
    g_string_append_c (json, ',');
    member (json, "state_topic", state_topic);
    if (known) {
      g_string_append_c (json, ',');
      member (json, "value_template", value_template (*entity));
    }
    g_string_append_c (json, ',');
    member (json, "payload_on", kOn);
    g_string_append_c (json, ',');
    member (json, "payload_off", kOff);
    /* Home Assistant up to its 2025 releases takes no qos from the device level. */
    g_string_append_printf (json, ",\"qos\":%d,", device.qos);
    availability (json, device, state_topic);
  }
  g_string_append_c (json, '}');
}

/* text as a slug of Home Assistant's entity ids: ASCII letters lowered and digits, one '_' for any
 * run of other bytes, none at either end. */
std::string slug (const std::string &text)
{
  std::string slug;
  for (unsigned char c : text) {
    if (g_ascii_isalnum (c))
      slug += g_ascii_tolower (static_cast<char> (c));
    else if (!slug.empty () && slug.back () != '_')
      slug += '_';
  }
  while (!slug.empty () && slug.back () == '_')
    slug.pop_back ();
  return slug;
}

} // namespace

std::string mqtt_discovery_id (const std::string &text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve (text.size ());
  for (unsigned char c : text) {
    if (g_ascii_isalnum (c) || c == '-') {
      id += static_cast<char> (c);
    } else if (c == '/') {
      id += "__";
    } else {
      id += '_';
      id += hex[c >> 4];
      id += hex[c & 0xF];
    }
  }
  return id;
}

std::string mqtt_discovery_component_id (const std::string &state_topic)
{
  return kIdPrefix + mqtt_discovery_id (state_topic);
}

std::string mqtt_discovery_object_id (const DiscoveryDevice &device, const DiscoveryEntity &entity,
                                      const std::string &unique_id)
{
  constexpr size_t kReadable = 190; /* and '_' and 8 hex digits: within 200 */
  std::string words = slug (device.name + " " + entity.name);
  if (words.size () > kReadable) {
    words.resize (kReadable);
    while (!words.empty () && words.back () == '_')
      words.pop_back ();
  }
  g_autofree char *hash = g_compute_checksum_for_string (G_CHECKSUM_SHA256, unique_id.c_str (), -1);
  return (words.empty () ? std::string ("corvane") : words) + "_" + std::string (hash, 8);
}

std::optional<DiscoveryEntity> mqtt_discovery_entity (const EventRecord *record)
{
  const EventItem *state = nullptr;
  for (guint i = 0; i < record->data_count; i++)
    if (record->data[i].type == EVENT_VALUE_BOOL) {
      if (state != nullptr)
        return std::nullopt; /* which of them would be the state? */
      state = &record->data[i];
    }
  if (state == nullptr)
    return std::nullopt;

  DiscoveryEntity entity;
  entity.state_key = state->name;
  /* The level that names the event: the last, unless that names the service which tells of it. */
  const char *naming = nullptr, *above = nullptr;
  guint levels = 0;
  for (const char *const *name = record->topic_names; *name != nullptr; name++, levels++) {
    above = naming;
    naming = *name;
  }
  if (naming != nullptr && above != nullptr && g_str_has_suffix (naming, "Service"))
    naming = above;
  if (naming != nullptr)
    entity.name = readable (naming);
  if (levels >= 2 && g_strcmp0 (record->topic_names[0], "Device") == 0 &&
      g_strcmp0 (record->topic_names[1], "HardwareFailure") == 0)
    entity.device_class = "problem";
  for (guint i = 0; i < record->source_count; i++) {
    append_word (entity.name, record->source[i].name);
    append_word (entity.name, value_text (record->source[i]));
  }
  /* What tells apart the events of one topic and source: their Data items fixed at declaration (the
   * reason), by their value's nice name, else by name and value. */
  for (guint i = 0; i < record->data_count; i++) {
    const EventItem &item = record->data[i];
    if (&item == state || (!item.fixed && item.value_nice_name == nullptr))
      continue;
    if (item.value_nice_name == nullptr)
      append_word (entity.name, item.name);
    append_word (entity.name, value_text (item));
  }
  if (entity.name.empty ())
    entity.name = record->topic;
  return entity;
}

DiscoveryDevice mqtt_discovery_device (const std::string &discovery_prefix, const std::string &prefix,
                                       const std::string &availability_topic, const char *available,
                                       const char *not_available, int qos)
{
  DiscoveryDevice device;
  device.id = kIdPrefix + mqtt_discovery_id (prefix);
  device.config_topic = discovery_prefix + "/device/" + device.id + "/config";
  device.name = prefix;
  device.availability_topic = availability_topic;
  device.payload_available = available;
  device.payload_not_available = not_available;
  device.qos = qos;
  return device;
}

std::string mqtt_discovery_config (const DiscoveryDevice &device,
                                   const std::map<std::string, DiscoveryEntity> &entities,
                                   const std::vector<std::string> &removed,
                                   const std::map<std::string, DiscoveryEntity> &leading)
{
  g_autoptr (GString) json =
      g_string_sized_new (512 + 1024 * (entities.size () + leading.size () + removed.size ()));
  g_string_append (json, "{\"device\":{\"identifiers\":[");
  event_json_append_string (json, device.id.c_str ());
  g_string_append (json, "],");
  member (json, "name", device.name);
  g_string_append (json, "},\"origin\":{");
  member (json, "name", kOrigin);
  g_string_append_c (json, ',');
  member (json, "sw_version", CORVANE_VERSION);
  g_string_append_printf (json, "},\"qos\":%d,\"components\":{", device.qos);
  /* One offered in full is not removed, whatever removed says. */
  std::set<std::string> ids, offered_ids;
  for (const auto *offered : {&leading, &entities})
    for (const auto &[topic, entity] : *offered)
      offered_ids.insert (mqtt_discovery_component_id (topic));
  for (const std::string &id : removed) {
    if (offered_ids.count (id) > 0 || !ids.insert (id).second)
      continue;
    if (ids.size () > 1)
      g_string_append_c (json, ',');
    component (json, device, id, "", nullptr);
  }
  for (const auto *offered : {&leading, &entities})
    for (const auto &[topic, entity] : *offered) {
      const std::string id = mqtt_discovery_component_id (topic);
      if (!ids.insert (id).second)
        continue;
      if (ids.size () > 1)
        g_string_append_c (json, ',');
      component (json, device, id, topic, &entity);
    }
  g_string_append (json, "}}");
  return std::string (json->str, json->len);
}

std::string mqtt_discovery_component_topic (const std::string &component_id)
{
  if (component_id.rfind (kIdPrefix, 0) != 0)
    return "";
  std::string topic;
  for (size_t at = sizeof kIdPrefix - 1; at < component_id.size (); at++) {
    const char c = component_id[at];
    if (c != '_') {
      topic += c;
    } else if (at + 1 < component_id.size () && component_id[at + 1] == '_') {
      topic += '/';
      at++;
    } else if (at + 2 < component_id.size () && g_ascii_isxdigit (component_id[at + 1]) &&
               g_ascii_isxdigit (component_id[at + 2])) {
      topic += static_cast<char> (g_ascii_xdigit_value (component_id[at + 1]) * 16 +
                                  g_ascii_xdigit_value (component_id[at + 2]));
      at += 2;
    } else {
      return "";
    }
  }
  return topic;
}

std::string mqtt_discovery_retained_topic (const std::string &component_id, const std::string &prefix)
{
  const std::string topic = mqtt_discovery_component_topic (component_id);
  if (topic.size () <= prefix.size () + 1 || topic.compare (0, prefix.size (), prefix) != 0 ||
      topic[prefix.size ()] != '/' || !mqtt_topic_check (topic, nullptr))
    return "";
  return topic;
}

std::set<std::string> mqtt_discovery_component_ids (const std::string &config, std::set<std::string> *removed)
{
  /* A component is "ID":{"platform": with an id of id characters only; inside a JSON string a quote
   * is escaped, so the sequence cannot stand in a name. */
  static const std::string opening = "\":{\"platform\":";
  std::set<std::string> ids;
  for (size_t at = config.find (opening); at != std::string::npos; at = config.find (opening, at + 1)) {
    const size_t start = at > 0 ? config.rfind ('"', at - 1) : std::string::npos;
    if (start == std::string::npos)
      continue;
    const std::string id = config.substr (start + 1, at - start - 1);
    bool of_id_characters = id.rfind (kIdPrefix, 0) == 0;
    for (char c : id)
      of_id_characters = of_id_characters && (g_ascii_isalnum (c) || c == '_' || c == '-');
    if (!of_id_characters)
      continue;
    ids.insert (id);
    /* Removed: the platform alone, "ID":{"platform":"binary_sensor"} */
    static const std::string alone = opening + "\"" + kPlatform + "\"}";
    if (removed != nullptr && config.compare (at, alone.size (), alone) == 0)
      removed->insert (id);
  }
  return ids;
}
