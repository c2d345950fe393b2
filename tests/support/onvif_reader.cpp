/* The ONVIF consumer's reading of topics and payloads. */
#include "onvif_reader.h"

#include <json-glib/json-glib.h>

namespace test_support {

namespace {

// Turns the retained topics of a subscriber into checked ONVIF events. onvif_read cuts a topic
// into prefix, LocalTopic levels and Source values, parses the JSON payload and holds the two
// against each other; a breach yields no event and a reason in why. onvif_events does this for
// each retained topic and collects the refusals, and onvif_states reduces the accepted events to
// text.
constexpr char kPayloadPrefix[] = "/onvif-ej/";

// Splits before unescaping, so an escaped slash stays inside its level: "a%2Fb/c" gives "a/b" and
// "c". Empty text gives no levels. ok is only ever cleared, which lets one flag serve several
// calls.
std::vector<std::string> decoded_levels (const std::string &text, bool &ok)
{
  std::vector<std::string> levels;
  g_auto (GStrv) parts = g_strsplit (text.c_str (), "/", -1);
  for (char **part = parts; *part != nullptr; part++) {
    g_autofree char *level = g_uri_unescape_string (*part, nullptr);
    if (level == nullptr) {
      ok = false;
      return {};
    }
    levels.emplace_back (level);
  }
  return levels;
}

/* ONVIF's SIMPLEITEM: a quoted value, or a number or logical state without quotes. */
bool simple_value (JsonNode *node, std::string &text)
{
  if (!JSON_NODE_HOLDS_VALUE (node))
    return false;
  // The text made here is what the topic's value is compared with; a double gets six decimals, 0.5
  // becoming "0.500000".
  switch (json_node_get_value_type (node)) {
  case G_TYPE_STRING:
    text = json_node_get_string (node);
    return true;
  case G_TYPE_INT64:
    text = std::to_string (json_node_get_int (node));
    return true;
  case G_TYPE_BOOLEAN:
    text = json_node_get_boolean (node) ? "true" : "false";
    return true;
  case G_TYPE_DOUBLE:
    text = std::to_string (json_node_get_double (node));
    return true;
  default:
    return false;
  }
}

// Keeps the payload's member order, because onvif_read matches Source items to topic values by
// position. On false, items may already hold the members before the bad one.
bool items_of (JsonNode *node, std::vector<std::pair<std::string, std::string>> &items)
{
  if (!JSON_NODE_HOLDS_OBJECT (node))
    return false;
  JsonObjectIter iter;
  const char *name;
  JsonNode *value;
  json_object_iter_init_ordered (&iter, json_node_get_object (node));
  while (json_object_iter_next_ordered (&iter, &name, &value)) {
    std::string text;
    if (!simple_value (value, text))
      return false;
    items.emplace_back (name, text);
  }
  return true;
}

std::string joined (const std::vector<std::string> &parts, const char *between)
{
  std::string text;
  for (size_t i = 0; i < parts.size (); i++)
    text += (i > 0 ? between : "") + parts[i];
  return text;
}

} // namespace

// For levels "tns1:Device" and "Trigger" with value "1" this is "tns1:Device/Trigger &1". The
// prefix is left out.
std::string OnvifEvent::where () const
{
  return joined (local_topic, "/") + (values.empty () ? "" : " &" + joined (values, "/"));
}

// The bar is written even when there are no Data items, so "channel=1 |" and "channel=1 |
// reason=3" keep the two groups apart.
std::string OnvifEvent::state () const
{
  std::string text;
  for (const auto &[name, value] : source)
    text += (text.empty () ? "" : " ") + name + "=" + value;
  text += " |";
  for (const auto &[name, value] : data)
    text += " " + name + "=" + value;
  return text;
}

// Source is searched before Data, so it wins for a name in both; an absent name and an empty value
// both give "".
std::string OnvifEvent::item (const std::string &name) const
{
  for (const auto *items : {&source, &data})
    for (const auto &[item_name, value] : *items)
      if (item_name == name)
        return value;
  return "";
}

std::optional<OnvifEvent> onvif_read (const std::string &topic, const std::string &payload, std::string &why)
{
  OnvifEvent event;
  size_t at = topic.find (kPayloadPrefix);
  if (at == std::string::npos || at == 0) {
    why = "no PREFIX/onvif-ej/";
    return std::nullopt;
  }
  event.prefix = topic.substr (0, at);
  std::string rest = topic.substr (at + strlen (kPayloadPrefix));
  std::string local = rest;
  // Searched in the raw text, so an escaped ampersand does not separate.
  // "p/onvif-ej/tns1:A/B/&1/2" gives prefix "p", levels "tns1:A" and "B", values "1" and "2".
  size_t amp = rest.find ("/&");
  bool ok = true;
  if (amp != std::string::npos) {
    local = rest.substr (0, amp);
    event.values = decoded_levels (rest.substr (amp + 2), ok);
  }
  event.local_topic = decoded_levels (local, ok);
  // An ampersand right after the payload prefix has no slash left before it, so it ends up in
  // local and is refused here.
  if (!ok || local.empty () || local.find ('&') != std::string::npos) {
    why = "a LocalTopic that is not levels of alias:Name or Name";
    return std::nullopt;
  }
  // Both searches agree when there is no colon or just one, and differ from two on.
  for (const std::string &level : event.local_topic)
    if (level.empty () || level.find (':') != level.rfind (':')) {
      why = "a LocalTopic level that is empty or has two namespaces";
      return std::nullopt;
    }

  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, payload.c_str (), static_cast<gssize> (payload.size ()),
                                   nullptr) ||
      !JSON_NODE_HOLDS_OBJECT (json_parser_get_root (parser))) {
    why = "the payload is no JSON object";
    return std::nullopt;
  }
  JsonObject *object = json_node_get_object (json_parser_get_root (parser));
  const char *const order[] = {"UtcTime", "Source", "Data"};
  size_t next = 0;
  JsonObjectIter iter;
  const char *name;
  JsonNode *value;
  json_object_iter_init_ordered (&iter, object);
  while (json_object_iter_next_ordered (&iter, &name, &value)) {
    // next only moves forward, so a member may be left out but not come late: after "Data" it
    // stands at the end, and a following "Source" is refused just like an unknown name.
    while (next < G_N_ELEMENTS (order) && g_strcmp0 (order[next], name) != 0)
      next++;
    if (next == G_N_ELEMENTS (order)) {
      why = std::string ("the payload member ") + name + " is not UtcTime, Source or Data, in this order";
      return std::nullopt;
    }
    bool good = true;
    if (next == 0) {
      good = JSON_NODE_HOLDS_VALUE (value) && json_node_get_value_type (value) == G_TYPE_STRING;
      if (good) {
        event.utc_time = json_node_get_string (value);
        g_autoptr (GDateTime) when = g_date_time_new_from_iso8601 (event.utc_time.c_str (), nullptr);
        // The parser also takes offsets such as "+01:00"; the suffix narrows it to UTC written
        // with Z.
        good = when != nullptr && g_str_has_suffix (event.utc_time.c_str (), "Z");
      }
    } else {
      good = items_of (value, next == 1 ? event.source : event.data);
    }
    if (!good) {
      why = std::string ("the payload member ") + name + " is not as ONVIF has it";
      return std::nullopt;
    }
    next++;
  }
  // Data may be missing, and Source may be an empty object but has to be there.
  if (event.utc_time.empty () || !json_object_has_member (object, "Source")) {
    why = "the payload lacks UtcTime or Source";
    return std::nullopt;
  }
  // Must precede the loop below, which indexes values by Source position. Surplus topic values are
  // accepted and not compared.
  if (event.values.size () < event.source.size ()) {
    why = "fewer values in the topic than Source items";
    return std::nullopt;
  }
  for (size_t i = 0; i < event.source.size (); i++)
    if (event.values[i] != event.source[i].second) {
      why = "the topic's Source value " + event.values[i] + " is not the payload's " + event.source[i].second;
      return std::nullopt;
    }
  return event;
}

// Keyed by where (), so topics differing only in prefix share an entry and the last in topic order
// stays. refused is appended to, not cleared.
std::map<std::string, OnvifEvent> onvif_events (const MqttConsumer &consumer,
                                                std::vector<std::string> &refused)
{
  std::map<std::string, OnvifEvent> events;
  for (const auto &[topic, payload] : consumer.topics ()) {
    std::string why;
    auto event = onvif_read (topic, payload, why);
    if (event.has_value ())
      events[event->where ()] = std::move (*event);
    else
      refused.push_back (topic + ": " + why);
  }
  return events;
}

std::map<std::string, std::string> onvif_states (const MqttConsumer &consumer,
                                                 std::vector<std::string> &refused)
{
  std::map<std::string, std::string> states;
  for (const auto &[where, event] : onvif_events (consumer, refused))
    states[where] = event.state ();
  return states;
}

ConsumerOptions onvif_consumer_options (ConsumerOptions options)
{
  // The plus sign matches exactly one level, so only prefixes without a slash are subscribed to,
  // though onvif_read itself accepts longer ones.
  options.filter = "+/onvif-ej/#";
  return options;
}

} // namespace test_support
