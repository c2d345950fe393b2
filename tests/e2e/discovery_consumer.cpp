/* The test broker's message log and Home Assistant's discovery as its documentation describes it. */
#include "discovery_consumer.h"

#include <json-glib/json-glib.h>

#include <unistd.h>

#include <algorithm>
#include <set>

namespace e2e {

namespace {

/* The keys that Home Assistant documents for the root of a device config, its device and origin
 * mappings, and an MQTT binary sensor. */
const std::set<std::string> kRootKeys = {"device",
                                         "origin",
                                         "components",
                                         "availability",
                                         "availability_mode",
                                         "availability_template",
                                         "availability_topic",
                                         "payload_available",
                                         "payload_not_available",
                                         "command_topic",
                                         "state_topic",
                                         "qos",
                                         "encoding"};
const std::set<std::string> kDeviceKeys = {
    "configuration_url", "connections", "identifiers", "manufacturer",   "model",     "model_id", "name",
    "serial_number",     "hw_version",  "sw_version",  "suggested_area", "via_device"};
const std::set<std::string> kOriginKeys = {"name", "sw_version", "support_url"};
const std::set<std::string> kBinarySensorKeys = {"platform",
                                                 "availability",
                                                 "availability_mode",
                                                 "availability_template",
                                                 "availability_topic",
                                                 "device",
                                                 "default_entity_id",
                                                 "device_class",
                                                 "enabled_by_default",
                                                 "encoding",
                                                 "entity_category",
                                                 "expire_after",
                                                 "force_update",
                                                 "icon",
                                                 "json_attributes_template",
                                                 "json_attributes_topic",
                                                 "name",
                                                 "object_id",
                                                 "off_delay",
                                                 "payload_available",
                                                 "payload_not_available",
                                                 "payload_off",
                                                 "payload_on",
                                                 "qos",
                                                 "state_topic",
                                                 "unique_id",
                                                 "value_template"};
/* The options of a device config's root that Home Assistant merges into each component that lacks
 * them (its shared options; qos is not among them up to its 2025 releases). */
const std::set<std::string> kSharedKeys = {
    "availability",          "availability_mode", "availability_template",
    "availability_topic",    "command_topic",     "payload_available",
    "payload_not_available", "state_topic",       "encoding"};
// The keys of one entry in an availability list; read_component() checks each entry against them.
const std::set<std::string> kAvailabilityKeys = {"topic", "payload_available", "payload_not_available",
                                                 "value_template"};

/* The forms of value template that the consumer renders: the state of a Data item, with or without
 * the guard for a payload that is no JSON; and an availability that the payload's being there
 * gives. */
const char kTemplateStart[] = "{{ value_json['Data']['";
const char kTemplateEnd[] = "'] | string | lower }}";
const char kGuardedEnd[] = "'] | string | lower if value_json is defined else '' }}";

// The size is compared first, because the subtraction would wrap around for a text shorter than
// end.
bool ends_with (const std::string &text, const std::string &end)
{
  return text.size () >= end.size () && text.compare (text.size () - end.size (), end.size (), end) == 0;
}

/* A slug of entity ids, as Home Assistant makes one of a name. */
std::string slug (const std::string &text)
{
  // Each run of other characters becomes one underscore, and none stays at either end: "Front Door
  // (2)" gives "front_door_2".
  std::string slug;
  for (unsigned char c : text)
    if (g_ascii_isalnum (c))
      slug += g_ascii_tolower (static_cast<char> (c));
    else if (!slug.empty () && slug.back () != '_')
      slug += '_';
  while (!slug.empty () && slug.back () == '_')
    slug.pop_back ();
  return slug;
}

// The character set that the checks below demand of object ids, component ids, unique ids and
// device identifiers. The empty id is refused explicitly, since all_of is true for an empty range.
bool is_id (const std::string &id)
{
  if (id.empty ())
    return false;
  return std::all_of (id.begin (), id.end (),
                      [] (char c) { return g_ascii_isalnum (c) || c == '_' || c == '-'; });
}

// Gives "" for a missing member, for one that is not a string and for an empty string alike.
// Callers that must tell a missing member from an empty one ask json_object_has_member first.
std::string string_member (JsonObject *object, const char *name)
{
  JsonNode *node = json_object_get_member (object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_STRING)
    return "";
  return json_node_get_string (node);
}

// The node as compact JSON. The text outlives the parsed document, so it serves both to compare
// discoveries and to queue components for later.
std::string node_text (JsonNode *node)
{
  if (node == nullptr)
    return "";
  g_autofree char *text = json_to_string (node, FALSE);
  return text;
}

/* Where the consumers' own messages go, under the discovery prefix that they all listen to. */
const char kTickLevel[] = "/corvane-test-tick/";

/* An availability of the topic under topic_key and the payloads beside it, or their defaults. */
Availability availability_of (JsonObject *object, const char *topic_key)
{
  // The payloads are overwritten only when their keys are there, so that Availability's own
  // initial values stand for absent ones.
  Availability entry;
  entry.topic = string_member (object, topic_key);
  if (json_object_has_member (object, "payload_available"))
    entry.payload_available = string_member (object, "payload_available");
  if (json_object_has_member (object, "payload_not_available"))
    entry.payload_not_available = string_member (object, "payload_not_available");
  return entry;
}

} // namespace

namespace {

/* MQTT 3.1.1: a message that comes live loses its retained flag, which then says that the broker
 * held it from before the subscription. */
test_support::ConsumerOptions log_options (const std::vector<std::string> &filters)
{
  test_support::ConsumerOptions options;
  options.mqtt311 = true;
  // The consumer takes one main filter and a list of further ones. at () throws for an empty list,
  // so a log needs at least one filter.
  options.filter = filters.at (0);
  options.also.assign (filters.begin () + 1, filters.end ());
  return options;
}

} // namespace

MessageLog::MessageLog (int port, const std::vector<std::string> &filters)
    : consumer_ (port, "", log_options (filters))
{
}

// Hands each message to received() once and in order of arrival. handed_ moves on before
// received() runs and the size is read again each round, so messages added meanwhile are handed on
// too.
void MessageLog::catch_up ()
{
  while (handed_ < consumer_.messages ().size ())
    received (consumer_.messages ()[handed_++]);
}

bool MessageLog::wait_until (const std::function<bool ()> &done, Clock::time_point deadline)
{
  return consumer_.wait_until (
      [&] {
        // New messages are handed on before the condition is asked, so done () judges state that
        // includes everything received so far.
        catch_up ();
        return done ();
      },
      deadline);
}

std::string MessageLog::latest (const std::string &topic) const
{
  // Searched from the newest message back. The result is "" both for a topic never seen and for
  // one whose last message was empty.
  for (auto it = messages ().rbegin (); it != messages ().rend (); ++it)
    if (it->topic == topic)
      return it->payload;
  return "";
}

// A unique_id that is already registered keeps its entity id, whatever is wanted now. A new one
// gets the wanted id or, if another entity has it, the first free one with a number: with
// "binary_sensor.motion" and "binary_sensor.motion_2" taken, it becomes "binary_sensor.motion_3".
std::string EntityRegistry::enter (const std::string &unique_id, const std::string &wanted)
{
  auto known = entity_ids.find (unique_id);
  if (known != entity_ids.end ())
    return known->second;
  auto taken = [&] (const std::string &id) {
    for (const auto &[other, entity_id] : entity_ids)
      if (entity_id == id)
        return true;
    return false;
  };
  std::string id = wanted;
  for (int n = 2; taken (id); n++)
    id = wanted + "_" + std::to_string (n);
  entity_ids[unique_id] = id;
  return id;
}

DiscoveryConsumer::DiscoveryConsumer (int port, const std::string &discovery_prefix,
                                      const std::vector<std::string> &state_prefixes, RemovalRules rules,
                                      EntityRegistry &registry, size_t devices)
    : MessageLog (port,
                  [&] {
                    // The base class is built before any member of this class, so the filters come
                    // from the constructor's parameters and not from discovery_prefix_.
                    std::vector<std::string> filters = {discovery_prefix + "/#"};
                    for (const std::string &prefix : state_prefixes)
                      filters.push_back (prefix + "/#");
                    return filters;
                  }()),
      discovery_prefix_ (discovery_prefix), rules_ (rules), registry_ (registry), devices_ (devices)
{
  static int consumers = 0;
  // The pid and the counter make the topic this consumer's own, so that it can tell its ticks from
  // those of others. It must be set before catch_up(), because reading a retained config can
  // already send a tick.
  tick_topic_ =
      discovery_prefix + kTickLevel + std::to_string (getpid ()) + "-" + std::to_string (++consumers);
  /* The retained config came while the base class was made, before this class could read it. */
  catch_up ();
}

void DiscoveryConsumer::received (const BrokerMessage &message)
{
  /* Home Assistant's own birth and will are no config. */
  if (message.topic == discovery_prefix_ + "/status")
    return;
  // Ticks lie under the discovery prefix, so they must be sorted out before the config branch,
  // which would report them as wrong topics. The consumer's own tick coming back ends the busy
  // time of its components; ticks of other consumers mean nothing here.
  if (message.topic.rfind (discovery_prefix_ + kTickLevel, 0) == 0) {
    if (message.topic == tick_topic_)
      settle ();
    return;
  }
  if (message.topic.rfind (discovery_prefix_ + "/", 0) == 0)
    read_config (message.topic, message.payload);
  else
    read_state (message);
}

void DiscoveryConsumer::read_state (const BrokerMessage &message)
{
  // Kept for topics that no sensor uses yet as well: state_of() reads availability from here, and
  // a sensor discovered later takes its first state from here.
  latest_[message.topic] = message.payload;
  // Several sensors can read different Data items of one topic, so the loop goes through them all,
  // and a problem with one does not stop the others.
  for (auto &[id, sensor] : sensors_) {
    if (sensor.state_topic != message.topic)
      continue;
    // An empty message, which is how a retained topic is cleared, counts as no JSON just as text
    // that does not parse does.
    g_autoptr (JsonNode) root =
        message.payload.empty () ? nullptr : json_from_string (message.payload.c_str (), nullptr);
    const bool json = root != nullptr;
    if (!json && !sensor.guarded && !sensor.raw) {
      problem ("template error for " + id +
               ": Error parsing value: 'value_json' is undefined (value: " + message.payload + ")");
      continue;
    }
    // Without a template the payload is compared as it is, case included. An empty or unknown
    // payload leaves the state unchanged.
    if (sensor.raw) {
      if (!message.payload.empty ())
        sensor.state = message.payload == sensor.payload_on    ? "on"
                       : message.payload == sensor.payload_off ? "off"
                                                               : sensor.state;
      continue;
    }
    if (!json)
      continue; /* the template rendered nothing: Home Assistant skips the message */
    JsonNode *data = JSON_NODE_HOLDS_OBJECT (root)
                         ? json_object_get_member (json_node_get_object (root), "Data")
                         : nullptr;
    JsonNode *value = data != nullptr && JSON_NODE_HOLDS_OBJECT (data)
                          ? json_object_get_member (json_node_get_object (data), sensor.state_key.c_str ())
                          : nullptr;
    // A missing item or an object, array or null in its place is reported, and the sensor keeps
    // its state.
    if (value == nullptr || !JSON_NODE_HOLDS_VALUE (value)) {
      problem ("template error for " + id + ": no Data item " + sensor.state_key + " in " + message.payload);
      continue;
    }
    std::string text;
    if (json_node_get_value_type (value) == G_TYPE_STRING)
      text = json_node_get_string (value);
    else if (json_node_get_value_type (value) == G_TYPE_BOOLEAN)
      text = json_node_get_boolean (value) ? "True" : "False"; /* Python's str () of a boolean */
    // Lowered because the accepted templates end in "| string | lower". A Data item true becomes
    // "True", then "true", and switches the sensor on if payload_on is "true"; the default "ON"
    // can never match a lowered text.
    g_autofree char *lower = g_ascii_strdown (text.c_str (), -1);
    sensor.state = lower == sensor.payload_on ? "on" : lower == sensor.payload_off ? "off" : sensor.state;
  }
}

void DiscoveryConsumer::check_keys (JsonObject *object, const std::set<std::string> &documented,
                                    const char *what)
{
  // The list is the caller's to free but its strings belong to the object, so g_autoptr frees the
  // list alone.
  g_autoptr (GList) keys = json_object_get_members (object);
  for (GList *k = keys; k != nullptr; k = k->next)
    if (documented.count (static_cast<const char *> (k->data)) == 0)
      problem (std::string ("undocumented ") + what + " key " + static_cast<const char *> (k->data));
}

// Forgets the sensor and its registry entry, so a later discovery is entered as a new entity and
// may get another entity id. The registry goes first, since the unique_id is read from the sensor
// that the next line erases. An unknown id is ignored.
void DiscoveryConsumer::remove (const std::string &id)
{
  auto sensor = sensors_.find (id);
  if (sensor == sensors_.end ())
    return;
  registry_.entity_ids.erase (sensor->second.unique_id);
  sensors_.erase (sensor);
}

// Takes one message under the discovery prefix: it checks the topic and the mappings, then
// applies, queues or removes components. Most faults are noted with problem() and reading goes on,
// so one config can show several; it stops where nothing usable is left, as with a wrong topic or
// a payload that is no object.
void DiscoveryConsumer::read_config (const std::string &topic, const std::string &payload)
{
  configs_++;
  /* <discovery_prefix>/device/<object_id>/config */
  const std::string device_part = discovery_prefix_ + "/device/";
  const std::string suffix = "/config";
  // The size test refuses an empty object id and keeps the subtraction below from wrapping. With
  // the prefix "homeassistant", the topic "homeassistant/device/radar1/config" gives "radar1",
  // while "homeassistant/device//config" is refused.
  if (topic.rfind (device_part, 0) != 0 || topic.size () <= device_part.size () + suffix.size () ||
      !ends_with (topic, suffix)) {
    problem ("not a device config topic: " + topic);
    return;
  }
  const std::string object_id =
      topic.substr (device_part.size (), topic.size () - device_part.size () - suffix.size ());
  if (!is_id (object_id))
    problem ("object id of other characters than [a-zA-Z0-9_-]: " + object_id);
  // Only a topic not seen before can raise the number, so updates of a known device are not
  // reported.
  if (config_topics_.insert (topic).second && config_topics_.size () > devices_)
    problem ("one device config topic too many: " + topic);

  // The sensors that this topic gave before the message. The ids are copied because remove()
  // erases from sensors_, and the removal by omission at the end needs the state from before the
  // config was applied.
  std::vector<std::string> known;
  for (const auto &[id, sensor] : sensors_)
    if (sensor.device_topic == topic)
      known.push_back (id);
  if (payload.empty ()) {
    for (const std::string &id : known)
      remove (id); /* the device and all of its components removed */
    return;
  }
  g_autoptr (GError) error = nullptr;
  g_autoptr (JsonNode) root = json_from_string (payload.c_str (), &error);
  // A payload that does not parse returns here, so the sensors of the topic stay as they were.
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root)) {
    problem ("config is not a JSON object: " + payload);
    return;
  }
  JsonObject *config = json_node_get_object (root);
  check_keys (config, kRootKeys, "root");

  JsonNode *device = json_object_get_member (config, "device");
  if (device == nullptr || !JSON_NODE_HOLDS_OBJECT (device)) {
    problem ("no device mapping");
  } else {
    JsonObject *object = json_node_get_object (device);
    check_keys (object, kDeviceKeys, "device");
    // Stored before the components are read: read_component() builds an entity id from the device
    // name when the component gives none.
    device_names_[topic] = string_member (object, "name");
    JsonNode *identifiers = json_object_get_member (object, "identifiers");
    if (identifiers == nullptr || !JSON_NODE_HOLDS_ARRAY (identifiers) ||
        json_array_get_length (json_node_get_array (identifiers)) == 0)
      problem ("no device identifiers");
    else
      for (guint i = 0; i < json_array_get_length (json_node_get_array (identifiers)); i++) {
        const char *id = json_array_get_string_element (json_node_get_array (identifiers), i);
        if (id == nullptr || !is_id (id))
          problem ("device identifier of other characters than [a-zA-Z0-9_-]");
      }
  }
  JsonNode *origin = json_object_get_member (config, "origin");
  if (origin == nullptr || !JSON_NODE_HOLDS_OBJECT (origin)) {
    problem ("no origin mapping");
  } else {
    JsonObject *object = json_node_get_object (origin);
    check_keys (object, kOriginKeys, "origin");
    if (string_member (object, "name").empty ())
      problem ("origin without a name");
  }

  JsonNode *components = json_object_get_member (config, "components");
  if (components == nullptr || !JSON_NODE_HOLDS_OBJECT (components)) {
    problem ("no components mapping");
    return;
  }
  JsonObject *all = json_node_get_object (components);
  // The ids that this config still stands for. Under the NEWEST rules, a known id that is not in
  // here at the end is removed.
  std::set<std::string> given;
  g_autoptr (GList) ids = json_object_get_members (all);
  for (GList *c = ids; c != nullptr; c = c->next) {
    const std::string id = static_cast<const char *> (c->data);
    if (!is_id (id))
      problem ("component id of other characters than [a-zA-Z0-9_-]: " + id);
    JsonNode *node = json_object_get_member (all, id.c_str ());
    if (!JSON_NODE_HOLDS_OBJECT (node)) {
      problem ("component " + id + " is not a mapping");
      continue;
    }
    JsonObject *component = json_node_get_object (node);
    const std::string platform = string_member (component, "platform");
    if (platform != "binary_sensor")
      problem ("component " + id + " of platform \"" + platform + "\"");
    // A component with a single member is the short form that carries the platform and nothing
    // else. NEWEST skips it here; otherwise it goes on to apply(), which takes it as a removal.
    const bool alone = json_object_get_size (component) == 1;
    if (alone && rules_ == RemovalRules::NEWEST) {
      if (sensors_.count (id) > 0)
        given.insert (id); /* skipped, with an INFO line: a known one stays as it is */
      continue;
    }
    given.insert (id);
    // An id in busy_ has a change in progress, so the new component waits in its queue until the
    // tick comes back. It is stored as text because the parsed config is freed when this method
    // returns.
    auto busy = busy_.find (id);
    if (busy != busy_.end ()) {
      busy->second.push_back ({topic, payload, node_text (node)});
      if (rules_ == RemovalRules::OLDER) {
        // The return skips the tick at the end of the method, so the tick has to be sent here for
        // the queue to be worked off.
        tick ();
        return; /* the rest of the config is dropped */
      }
      continue;
    }
    apply (topic, id, config, component);
  }
  // Removal by omission: with a and b known and a config that gives only a, b is removed.
  if (rules_ == RemovalRules::NEWEST)
    for (const std::string &id : known)
      if (given.count (id) == 0) {
        auto busy = busy_.find (id);
        if (busy != busy_.end ()) {
          // The id is busy, so its removal waits its turn behind earlier updates. It is queued in
          // the platform-only form, which apply() reads as a removal.
          busy->second.push_back ({topic, payload, "{\"platform\":\"binary_sensor\"}"});
          continue;
        }
        remove (id);
        // Looking the id up creates an empty queue, and being in the map is what makes an id busy.
        busy_[id];
      }
  // One tick serves all busy ids, because settle() takes the whole map at once.
  if (!busy_.empty ())
    tick ();
}

// Carries out one component at once, for read_config() and for entries that settle() takes from a
// queue. The id becomes busy only if something changed: a repeated identical component leaves it
// free, and so does the removal of an unknown one.
void DiscoveryConsumer::apply (const std::string &topic, const std::string &id, JsonObject *config,
                               JsonObject *component)
{
  if (json_object_get_size (component) == 1) {
    /* The platform alone: removed, if it was seen. */
    if (sensors_.count (id) > 0) {
      remove (id);
      busy_[id];
    }
    return;
  }
  auto known = sensors_.find (id);
  // Copied before read_component() replaces the sensor, or the comparison below would be between
  // the new text and itself.
  const std::string before = known != sensors_.end () ? known->second.discovered : "";
  read_component (topic, id, config, component);
  auto now = sensors_.find (id);
  if (now != sensors_.end () && now->second.discovered != before)
    busy_[id];
}

// Sends a message to the consumer's own topic. When the broker brings it back, received() calls
// settle(), so components stay busy for one round trip, during which other configs can arrive.
void DiscoveryConsumer::tick () { (void) publish (tick_topic_, "x"); }

void DiscoveryConsumer::settle ()
{
  // The map is emptied by the swap before anything is applied, so that apply() can mark ids busy
  // again without changing the map that the loop goes through.
  std::map<std::string, std::vector<Queued>> done;
  done.swap (busy_);
  for (auto &[id, queue] : done)
    for (size_t i = 0; i < queue.size (); i++) {
      // An entry that changed something makes its id busy again, and the rest must wait for
      // another round to keep their order. With A, B and C queued, A is applied; if it changes the
      // sensor, B and C move to the new queue and the loop ends for this id. If A changes nothing,
      // B is applied in the same round.
      auto busy = busy_.find (id);
      if (busy != busy_.end ()) {
        busy->second.insert (busy->second.end (), queue.begin () + static_cast<std::ptrdiff_t> (i),
                             queue.end ());
        break;
      }
      // Both texts were JSON objects when they were queued, so the results are used without a
      // check.
      g_autoptr (JsonNode) root = json_from_string (queue[i].config.c_str (), nullptr);
      g_autoptr (JsonNode) component = json_from_string (queue[i].component.c_str (), nullptr);
      apply (queue[i].topic, id, json_node_get_object (root), json_node_get_object (component));
    }
  // Components changed in this round need a tick of their own; with none busy the exchange of
  // ticks ends.
  if (!busy_.empty ())
    tick ();
}

// Builds a Sensor from a component and puts it in place of the one with the same id. Faults are
// reported but do not keep the sensor out, so later checks still find it. Its callers have settled
// already that the component is no removal.
void DiscoveryConsumer::read_component (const std::string &topic, const std::string &id, JsonObject *config,
                                        JsonObject *component)
{
  check_keys (component, kBinarySensorKeys, "binary_sensor");
  /* What the component lacks of the root's shared options. */
  g_autoptr (JsonObject) merged = json_object_new ();
  // The component's own members go in first, so a shared option from the root cannot override
  // them. They are copied because json_object_set_member takes ownership of the node, while the
  // originals still belong to the config.
  g_autoptr (GList) keys = json_object_get_members (component);
  for (GList *k = keys; k != nullptr; k = k->next)
    json_object_set_member (
        merged, static_cast<const char *> (k->data),
        json_node_copy (json_object_get_member (component, static_cast<const char *> (k->data))));
  for (const std::string &key : kSharedKeys)
    if (json_object_has_member (config, key.c_str ()) && !json_object_has_member (merged, key.c_str ()))
      json_object_set_member (merged, key.c_str (),
                              json_node_copy (json_object_get_member (config, key.c_str ())));
  if (json_object_has_member (merged, "availability_topic") &&
      json_object_has_member (merged, "availability"))
    problem ("component " + id + ": availability_topic and availability together (exclusive)");

  Sensor sensor;
  sensor.device_topic = topic;
  // Made from the component as it came, not from merged. The text, with that of device and origin,
  // is what apply() compares to tell an update from a repetition.
  g_autoptr (JsonNode) as_given = json_node_init_object (json_node_alloc (), component);
  sensor.discovered = node_text (as_given) + node_text (json_object_get_member (config, "device")) +
                      node_text (json_object_get_member (config, "origin"));
  sensor.name = string_member (merged, "name");
  sensor.unique_id = string_member (merged, "unique_id");
  sensor.state_topic = string_member (merged, "state_topic");
  sensor.device_class = string_member (merged, "device_class");
  // A missing key gives the defaults "ON" and "OFF" of an MQTT binary sensor, while a key that is
  // there but empty stays empty.
  sensor.payload_on =
      json_object_has_member (merged, "payload_on") ? string_member (merged, "payload_on") : "ON";
  sensor.payload_off =
      json_object_has_member (merged, "payload_off") ? string_member (merged, "payload_off") : "OFF";
  sensor.qos = json_object_has_member (merged, "qos")
                   ? static_cast<int> (json_object_get_int_member (merged, "qos"))
                   : 0;
  if (!is_id (sensor.unique_id))
    problem ("component " + id + ": unique_id missing or of other characters than [a-zA-Z0-9_-]");
  if (sensor.state_topic.empty ())
    problem ("component " + id + " without a state_topic");
  const std::string value_template = string_member (merged, "value_template");
  // sizeof counts the terminating zero byte of the array, which is no part of the text.
  const size_t start = sizeof kTemplateStart - 1;
  for (const std::string &end : {std::string (kGuardedEnd), std::string (kTemplateEnd)})
    if (sensor.state_key.empty () && value_template.size () > start + end.size () &&
        value_template.rfind (kTemplateStart, 0) == 0 && ends_with (value_template, end)) {
      // What stands between the fixed start and end is the name of the Data item: "{{
      // value_json['Data']['motion'] | string | lower }}" gives "motion". The size test above
      // demands at least one character, so an empty name is not taken for a match.
      sensor.state_key = value_template.substr (start, value_template.size () - start - end.size ());
      sensor.guarded = end == kGuardedEnd;
    }
  sensor.raw = value_template.empty (); /* the payload itself is the state */
  if (sensor.state_key.empty () && !sensor.raw)
    problem ("component " + id + ": a value template this consumer cannot read: " + value_template);

  if (json_object_has_member (merged, "availability_topic"))
    sensor.availability.push_back (availability_of (merged, "availability_topic"));
  JsonNode *list = json_object_get_member (merged, "availability");
  if (list != nullptr && JSON_NODE_HOLDS_ARRAY (list))
    for (guint i = 0; i < json_array_get_length (json_node_get_array (list)); i++) {
      JsonObject *object = json_array_get_object_element (json_node_get_array (list), i);
      check_keys (object, kAvailabilityKeys, "availability");
      Availability entry = availability_of (object, "topic");
      const std::string value_template = string_member (object, "value_template");
      if (!value_template.empty ()) {
        // Only this exact form is understood, with the entry's own payloads in it, such as "{{
        // 'online' if value else 'offline' }}". state_of() then needs no template engine: a
        // payload that is not empty means available.
        entry.templated = value_template == "{{ '" + entry.payload_available + "' if value else '" +
                                                entry.payload_not_available + "' }}";
        if (!entry.templated)
          problem ("component " + id +
                   ": an availability template this consumer cannot read: " + value_template);
      }
      sensor.availability.push_back (entry);
    }
  const std::string mode = string_member (merged, "availability_mode");
  sensor.availability_all = mode == "all";
  if (!mode.empty () && mode != "all" && mode != "any" && mode != "latest")
    problem ("component " + id + ": availability_mode " + mode);

  // The component's own id is left out, because an update finds its former self in sensors_ with
  // the same unique_id.
  for (const auto &[other_id, other] : sensors_)
    if (other_id != id && other.unique_id == sensor.unique_id)
      problem ("components " + id + " and " + other_id + " share a unique_id");
  // The first of three sources that gives something counts: default_entity_id, then object_id,
  // then the device's and the sensor's names. A device "Radar 1" with a sensor "Motion" gives
  // "binary_sensor.radar_1_motion"; without a device name slug() drops the leading space and
  // "binary_sensor.motion" is left.
  std::string wanted = string_member (merged, "default_entity_id");
  if (wanted.empty () && json_object_has_member (merged, "object_id"))
    wanted = "binary_sensor." + slug (string_member (merged, "object_id"));
  if (wanted.empty ())
    wanted = "binary_sensor." + slug (device_names_[topic] + " " + sensor.name);
  // Keeps what this config asks for. The registry may hold another id, from an earlier discovery
  // or because the wanted one was taken.
  sensor.wanted_entity_id = wanted;
  (void) registry_.enter (sensor.unique_id, wanted);
  /* An update keeps the state it had: the subscription goes on. */
  auto known = sensors_.find (id);
  if (known != sensors_.end () && known->second.state_topic == sensor.state_topic)
    sensor.state = known->second.state;
  // Must be worked out before the assignment below, which overwrites the sensor that known points
  // to and would make the topics equal.
  const bool fresh = known == sensors_.end () || known->second.state_topic != sensor.state_topic;
  sensors_[id] = sensor;
  /* A new subscription gets the retained state at once. */
  if (fresh) {
    // The sensor is already in sensors_, which read_state() needs to find it. With nothing heard
    // on the topic so far, it keeps its initial state.
    auto latest = latest_.find (sensor.state_topic);
    if (latest != latest_.end ())
      read_state ({sensor.state_topic, latest->second, true, 0});
  }
}

// Worked out at each call from the latest messages, so a change of availability needs no update of
// the sensors. The on or off state is kept while a sensor is unavailable and shows again when it
// is back.
std::string DiscoveryConsumer::state_of (const Sensor &sensor) const
{
  std::vector<bool> available;
  for (const Availability &entry : sensor.availability) {
    auto latest = latest_.find (entry.topic);
    if (latest == latest_.end ()) {
      available.push_back (false); /* nothing heard on it yet */
      continue;
    }
    // For a templated entry it only matters whether the latest payload is empty: {"a":1} counts as
    // available, a cleared topic as not available.
    const std::string value =
        entry.templated ? (latest->second.empty () ? entry.payload_not_available : entry.payload_available)
                        : latest->second;
    available.push_back (value == entry.payload_available);
  }
  // A sensor without availability entries counts as available.
  bool up = true;
  if (!available.empty ())
    up = sensor.availability_all
             ? std::all_of (available.begin (), available.end (), [] (bool a) { return a; })
             : available.back ();
  return up ? sensor.state : "unavailable";
}

// Keyed by the sensors' names, not by component ids, so sensors of the same name share one entry.
std::map<std::string, std::string> DiscoveryConsumer::states () const
{
  std::map<std::string, std::string> states;
  for (const auto &[id, sensor] : sensors_)
    states[sensor.name] = state_of (sensor);
  return states;
}

std::map<std::string, std::string> DiscoveryConsumer::entity_ids () const
{
  std::map<std::string, std::string> ids;
  for (const auto &[id, sensor] : sensors_) {
    auto entity_id = registry_.entity_ids.find (sensor.unique_id);
    // An empty id shows that the registry has no entry for the sensor's unique_id.
    ids[sensor.name] = entity_id != registry_.entity_ids.end () ? entity_id->second : "";
  }
  return ids;
}

} // namespace e2e
