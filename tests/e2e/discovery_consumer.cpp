/* The test broker's message log and Home Assistant's discovery as its documentation describes it. */
#include "discovery_consumer.h"

#include <json-glib/json-glib.h>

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

/* The one form of value template that the consumer evaluates. */
const char kTemplateStart[] = "{{ value_json['Data']['";
const char kTemplateEnd[] = "'] | string | lower }}";

bool is_id (const std::string &id)
{
  if (id.empty ())
    return false;
  return std::all_of (id.begin (), id.end (),
                      [] (char c) { return g_ascii_isalnum (c) || c == '_' || c == '-'; });
}

std::string string_member (JsonObject *object, const char *name)
{
  JsonNode *node = json_object_get_member (object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_STRING)
    return "";
  return json_node_get_string (node);
}

} // namespace

namespace {

/* MQTT 3.1.1: a message that comes live loses its retained flag, which then says that the broker
 * held it from before the subscription. */
test_support::ConsumerOptions log_options (const std::vector<std::string> &filters)
{
  test_support::ConsumerOptions options;
  options.mqtt311 = true;
  options.filter = filters.at (0);
  options.also.assign (filters.begin () + 1, filters.end ());
  return options;
}

} // namespace

MessageLog::MessageLog (int port, const std::vector<std::string> &filters)
    : consumer_ (port, "", log_options (filters))
{
}

void MessageLog::catch_up ()
{
  while (handed_ < consumer_.messages ().size ())
    received (consumer_.messages ()[handed_++]);
}

bool MessageLog::wait_until (const std::function<bool ()> &done, Clock::time_point deadline)
{
  return consumer_.wait_until (
      [&] {
        catch_up ();
        return done ();
      },
      deadline);
}

std::string MessageLog::latest (const std::string &topic) const
{
  for (auto it = messages ().rbegin (); it != messages ().rend (); ++it)
    if (it->topic == topic)
      return it->payload;
  return "";
}

DiscoveryConsumer::DiscoveryConsumer (int port, const std::string &discovery_prefix,
                                      const std::string &state_prefix)
    : MessageLog (port, {discovery_prefix + "/#", state_prefix + "/#"}), discovery_prefix_ (discovery_prefix)
{
  /* The retained config came while the base class was made, before this class could read it. */
  catch_up ();
}

void DiscoveryConsumer::received (const BrokerMessage &message)
{
  /* Home Assistant's own birth and will are no config. */
  if (message.topic.rfind (discovery_prefix_ + "/", 0) != 0 || message.topic == discovery_prefix_ + "/status")
    return;
  read_config (message.topic, message.payload);
}

void DiscoveryConsumer::check_keys (JsonObject *object, const std::set<std::string> &documented,
                                    const char *what)
{
  g_autoptr (GList) keys = json_object_get_members (object);
  for (GList *k = keys; k != nullptr; k = k->next)
    if (documented.count (static_cast<const char *> (k->data)) == 0)
      problem (std::string ("undocumented ") + what + " key " + static_cast<const char *> (k->data));
}

void DiscoveryConsumer::read_config (const std::string &topic, const std::string &payload)
{
  configs_++;
  /* <discovery_prefix>/device/<object_id>/config */
  const std::string device_part = discovery_prefix_ + "/device/";
  const std::string suffix = "/config";
  if (topic.rfind (device_part, 0) != 0 || topic.size () <= device_part.size () + suffix.size () ||
      topic.compare (topic.size () - suffix.size (), suffix.size (), suffix) != 0) {
    problem ("not a device config topic: " + topic);
    return;
  }
  const std::string object_id =
      topic.substr (device_part.size (), topic.size () - device_part.size () - suffix.size ());
  if (!is_id (object_id))
    problem ("object id of other characters than [a-zA-Z0-9_-]: " + object_id);
  if (config_topic_.empty ())
    config_topic_ = topic;
  else if (config_topic_ != topic)
    problem ("a second device config topic: " + topic);

  if (payload.empty ()) {
    sensors_.clear (); /* the device and all of its components removed */
    return;
  }
  g_autoptr (GError) error = nullptr;
  g_autoptr (JsonNode) root = json_from_string (payload.c_str (), &error);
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
  availability_topic_ = string_member (config, "availability_topic");

  JsonNode *components = json_object_get_member (config, "components");
  if (components == nullptr || !JSON_NODE_HOLDS_OBJECT (components)) {
    problem ("no components mapping");
    return;
  }
  JsonObject *all = json_node_get_object (components);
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
    if (json_object_get_size (component) == 1) {
      sensors_.erase (id); /* the platform alone: removed */
      continue;
    }
    check_keys (component, kBinarySensorKeys, "binary_sensor");
    Sensor sensor;
    sensor.name = string_member (component, "name");
    sensor.unique_id = string_member (component, "unique_id");
    sensor.state_topic = string_member (component, "state_topic");
    sensor.payload_on =
        json_object_has_member (component, "payload_on") ? string_member (component, "payload_on") : "ON";
    sensor.payload_off =
        json_object_has_member (component, "payload_off") ? string_member (component, "payload_off") : "OFF";
    if (!is_id (sensor.unique_id))
      problem ("component " + id + ": unique_id missing or of other characters than [a-zA-Z0-9_-]");
    if (sensor.state_topic.empty ())
      problem ("component " + id + " without a state_topic");
    const std::string value_template = string_member (component, "value_template");
    const size_t start = sizeof kTemplateStart - 1, end = sizeof kTemplateEnd - 1;
    if (value_template.size () > start + end && value_template.rfind (kTemplateStart, 0) == 0 &&
        value_template.compare (value_template.size () - end, end, kTemplateEnd) == 0)
      sensor.state_key = value_template.substr (start, value_template.size () - start - end);
    else
      problem ("component " + id + ": a value template this consumer cannot read: " + value_template);
    for (const auto &[other_id, other] : sensors_)
      if (other_id != id && other.unique_id == sensor.unique_id)
        problem ("components " + id + " and " + other_id + " share a unique_id");
    sensors_[id] = sensor;
  }
}

std::string DiscoveryConsumer::state_of (const Sensor &sensor) const
{
  const std::string payload = latest (sensor.state_topic);
  g_autoptr (JsonNode) root = payload.empty () ? nullptr : json_from_string (payload.c_str (), nullptr);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return "unknown";
  JsonNode *data = json_object_get_member (json_node_get_object (root), "Data");
  if (data == nullptr || !JSON_NODE_HOLDS_OBJECT (data))
    return "unknown";
  JsonNode *value = json_object_get_member (json_node_get_object (data), sensor.state_key.c_str ());
  if (value == nullptr || !JSON_NODE_HOLDS_VALUE (value))
    return "unknown";
  std::string text;
  if (json_node_get_value_type (value) == G_TYPE_STRING)
    text = json_node_get_string (value);
  else if (json_node_get_value_type (value) == G_TYPE_BOOLEAN)
    text = json_node_get_boolean (value) ? "true" : "false";
  g_autofree char *lower = g_ascii_strdown (text.c_str (), -1);
  if (lower == sensor.payload_on)
    return "on";
  if (lower == sensor.payload_off)
    return "off";
  return "unknown";
}

std::map<std::string, std::string> DiscoveryConsumer::states () const
{
  std::map<std::string, std::string> states;
  for (const auto &[id, sensor] : sensors_)
    states[sensor.name] = state_of (sensor);
  return states;
}

} // namespace e2e
