/* The one reader and labeller of the runner's event records. */
#include "records.h"

#include <json-glib/json-glib.h>

#include <algorithm>

namespace test_support {

namespace {

// Checks the shape, not the ranges, and wants exactly six fraction digits:
// "2024-01-02T03:04:05.000006Z" passes, while the same time ending in "05.006Z" or an empty string
// does not.
bool valid_time (const char *text)
{
  return g_regex_match_simple ("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z$", text, G_REGEX_DEFAULT,
                               G_REGEX_MATCH_DEFAULT);
}

// An absent member is a success that leaves *out unset; false means present with another type,
// JSON null included.
bool optional_string (JsonObject *object, const char *member, std::optional<std::string> *out)
{
  JsonNode *node = json_object_get_member (object, member);
  if (node == nullptr)
    return true;
  if (json_node_get_value_type (node) != G_TYPE_STRING)
    return false;
  *out = json_node_get_string (node);
  return true;
}

/* {"type": ..., "value": ...} with the value of the JSON type its "type" names. */
std::optional<Key> parse_key (JsonNode *node)
{
  if (!JSON_NODE_HOLDS_OBJECT (node))
    return std::nullopt;
  JsonObject *object = json_node_get_object (node);
  JsonNode *type = json_object_get_member (object, "type");
  JsonNode *value = json_object_get_member (object, "value");
  // JSON_NODE_HOLDS_VALUE turns away null, objects and arrays, so the typed getters below meet
  // only scalars.
  if (type == nullptr || value == nullptr || json_node_get_value_type (type) != G_TYPE_STRING ||
      !JSON_NODE_HOLDS_VALUE (value))
    return std::nullopt;
  Key key;
  key.type = json_node_get_string (type);
  // The declared type and the JSON type must agree: type "int" with 4 gives "4", but with "4" or
  // 4.0 the key is refused, as is any type name other than these three.
  GType held = json_node_get_value_type (value);
  if (key.type == "int" && held == G_TYPE_INT64)
    key.value = std::to_string (json_node_get_int (value));
  else if (key.type == "bool" && held == G_TYPE_BOOLEAN)
    key.value = json_node_get_boolean (value) ? "true" : "false";
  else if (key.type == "string" && held == G_TYPE_STRING)
    key.value = json_node_get_string (value);
  else
    return std::nullopt;
  if (!optional_string (object, "key_nice_name", &key.key_nice_name) ||
      !optional_string (object, "value_nice_name", &key.value_nice_name))
    return std::nullopt;
  // Tags may be absent, which leaves the list empty; a single element that is not a string refuses
  // the whole key.
  if (JsonNode *tags = json_object_get_member (object, "tags")) {
    if (!JSON_NODE_HOLDS_ARRAY (tags))
      return std::nullopt;
    JsonArray *array = json_node_get_array (tags);
    for (guint i = 0; i < json_array_get_length (array); i++) {
      JsonNode *tag = json_array_get_element (array, i);
      if (json_node_get_value_type (tag) != G_TYPE_STRING)
        return std::nullopt;
      key.tags.emplace_back (json_node_get_string (tag));
    }
  }
  return key;
}

/* An object member of the record, absent or of names to JSON values; false when it is something else. */
bool parse_items (JsonObject *record, const char *member, Items *items)
{
  // Items already added stay in *items when a later one fails; the caller then drops the whole
  // record.
  JsonNode *node = json_object_get_member (record, member);
  if (node == nullptr)
    return true;
  if (!JSON_NODE_HOLDS_OBJECT (node))
    return false;
  JsonObjectIter iter;
  const char *name;
  JsonNode *value;
  json_object_iter_init (&iter, json_node_get_object (node));
  while (json_object_iter_next (&iter, &name, &value)) {
    if (!JSON_NODE_HOLDS_VALUE (value))
      return false;
    // Serialised rather than read as a string, so the text keeps its JSON form: "4" stays quoted
    // and 4 does not.
    g_autofree char *text = json_to_string (value, FALSE);
    items->emplace_back (name, text);
  }
  return true;
}

// Sets the reason and gives the empty result in one expression, so each check in parse_record can
// return it directly. error may be null.
std::optional<Record> fail (std::string *error, const std::string &reason)
{
  if (error != nullptr)
    *error = reason;
  return std::nullopt;
}

} // namespace

// Uses find, so asking for an absent key does not add it to the map.
std::optional<std::string> Record::value (const std::string &key) const
{
  auto found = keys.find (key);
  if (found == keys.end ())
    return std::nullopt;
  return found->second.value;
}

// Checks run in order and the first failure gives the reason. All text is copied into the Record,
// which therefore outlives the JSON tree freed on return.
std::optional<Record> parse_record (const std::string &line, std::string *error)
{
  g_autoptr (GError) parse_error = nullptr;
  g_autoptr (JsonNode) root = json_from_string (line.c_str (), &parse_error);
  // parse_error is null when the line is valid JSON of another kind, such as [1], or is empty; the
  // fixed text serves for those.
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return fail (error, parse_error != nullptr ? parse_error->message : "not a JSON object");
  JsonObject *object = json_node_get_object (root);
  Record record;
  // A missing member reads as an empty string here. For "event" and "time" the checks below then
  // refuse it; "operation" may stay empty.
  record.event = json_object_get_string_member_with_default (object, "event", "");
  record.topic = json_object_get_string_member_with_default (object, "topic", "");
  record.time = json_object_get_string_member_with_default (object, "time", "");
  record.operation = json_object_get_string_member_with_default (object, "operation", "");
  static const char *const events[] = {"declare", "update", "withdraw", "snapshot"};
  if (std::none_of (std::begin (events), std::end (events),
                    [&record] (const char *name) { return record.event == name; }))
    return fail (error, "no known \"event\"");
  // Both must be JSON integers: 7 is accepted, 7.0 and "7" are not.
  JsonNode *id = json_object_get_member (object, "id");
  JsonNode *monotonic = json_object_get_member (object, "monotonic_us");
  if (id == nullptr || json_node_get_value_type (id) != G_TYPE_INT64 || monotonic == nullptr ||
      json_node_get_value_type (monotonic) != G_TYPE_INT64)
    return fail (error, "\"id\" or \"monotonic_us\" is not an integer");
  record.id = json_node_get_int (id);
  record.monotonic_us = json_node_get_int (monotonic);
  // Looked up again because the default above cannot tell a missing topic from an empty one:
  // missing is refused, empty is let through.
  JsonNode *topic = json_object_get_member (object, "topic");
  if (topic == nullptr || json_node_get_value_type (topic) != G_TYPE_STRING ||
      !valid_time (record.time.c_str ()))
    return fail (error, "no \"topic\" string, or \"time\" is not UTC ISO 8601 with microseconds");
  if (!parse_items (object, "source", &record.source) || !parse_items (object, "data", &record.data) ||
      !parse_items (object, "value_nice_names", &record.value_nice_names))
    return fail (error, "\"source\", \"data\" or \"value_nice_names\" is not an object of values");
  JsonNode *keys = json_object_get_member (object, "keys");
  // Only a withdrawal may leave out its keys; when it does carry them, they are checked like those
  // of other events.
  if (keys == nullptr && record.event == "withdraw")
    return record;
  if (keys == nullptr || !JSON_NODE_HOLDS_OBJECT (keys))
    return fail (error, "no \"keys\" object");
  JsonObjectIter iter;
  const char *name;
  JsonNode *value;
  json_object_iter_init (&iter, json_node_get_object (keys));
  while (json_object_iter_next (&iter, &name, &value)) {
    std::optional<Key> key = parse_key (value);
    // One bad key refuses the whole record, so a caller does not get one with keys silently left
    // out.
    if (!key.has_value ())
      return fail (error, std::string ("key \"") + name + "\" is not {\"type\", \"value\"} of one type");
    record.keys[name] = std::move (*key);
  }
  return record;
}

// The space goes in front of each item but the first: a=1 and b=true give "a=1 b=true", and no
// items give an empty string.
std::string items_text (const Items &items)
{
  std::string text;
  for (const auto &[name, value] : items)
    text += (text.empty () ? "" : " ") + name + "=" + value;
  return text;
}

std::vector<std::string> lines_of (GMemoryOutputStream *output)
{
  // Built from pointer and size, since the stream's data need not end in a null byte.
  std::string text (static_cast<const char *> (g_memory_output_stream_get_data (output)),
                    g_memory_output_stream_get_data_size (output));
  std::vector<std::string> lines;
  // Each pass needs a newline, so an unfinished last line is left out until it is complete:
  // "a\n\nb" gives "a" and an empty line, but not "b".
  for (size_t start = 0, end; (end = text.find ('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back (text.substr (start, end - start));
  return lines;
}

namespace {

// Works from the keys of the declaration; a key it needs but does not find shows as "?".
std::string label_of_declared (const Record &record)
{
  std::string channel = record.value ("channel").value_or ("?");
  // Channel -1 stands for any channel: with reason 3 it gives "fail any r3", where channel 1 gives
  // "fail ch1 r3".
  if (record.topic == kFailureTopic)
    return (channel == "-1" ? std::string ("fail any") : "fail ch" + channel) + " r" +
           record.value ("reason").value_or ("?");
  if (record.topic == kTamperingTopic)
    return "tamper ch" + channel;
  if (record.topic == kSceneTopic)
    return "scene src" + record.value ("Source").value_or ("?");
  return record.topic;
}

} // namespace

// The label is fixed at declaration and later records find it by id, so they read the same even if
// their own keys differ.
std::string EventBook::take (const Record &record)
{
  std::string name;
  if (record.event == "declare") {
    name = label_of_declared (record);
    // A repeated id is marked in the label and replaces the earlier entry, so size () does not
    // grow.
    if (declared_.count (record.id) != 0)
      name += " (id already declared)";
    declared_[record.id] = name;
  } else {
    // Looked up before the erase below, or a withdrawal would name its own event as undeclared.
    name = label (record.id);
    if (record.event == "withdraw") {
      declared_.erase (record.id);
      return "withdraw " + name;
    }
  }
  std::string text = record.event + " " + name + ":";
  for (const auto &[key, value] : record.keys)
    text += " " + key + "=" + value.value;
  return text;
}

// A record whose id was not declared, or was already withdrawn, still gets a name, such as
// "undeclared #7", so the slip shows in the rendered text.
std::string EventBook::label (gint64 id) const
{
  auto found = declared_.find (id);
  return found != declared_.end () ? found->second : "undeclared #" + std::to_string (id);
}

std::vector<std::string> EventBook::declared_labels () const
{
  std::vector<std::string> labels;
  for (const auto &[id, label] : declared_)
    labels.push_back (label);
  // The map is ordered by id, so sorting makes the result independent of how ids were given out.
  // Two ids with equal labels both appear.
  std::sort (labels.begin (), labels.end ());
  return labels;
}

} // namespace test_support
