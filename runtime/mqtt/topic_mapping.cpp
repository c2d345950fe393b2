/* The topic levels, the event topics and the payloads of the records. */
#include "topic_mapping.h"
#include "mqtt_config.h"

#include <glib.h>

#include <cstring>

namespace {

void append_escaped (std::string &out, unsigned char c)
{
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

std::string item_text (const EventItem &item, bool prefer_name)
{
  if (prefer_name && item.value_nice_name != nullptr)
    return item.value_nice_name;
  if (!item.has_value)
    return "";
  if (item.type == EVENT_VALUE_STRING)
    return item.text != nullptr ? item.text : "";
  if (item.type == EVENT_VALUE_BOOL)
    return item.number != 0 ? "true" : "false";
  return std::to_string (item.number);
}

} // namespace

std::string mqtt_topic_level (const char *text)
{
  std::string level;
  const bool utf8 = g_utf8_validate (text, -1, nullptr);
  for (const char *p = text; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char> (*p);
    if (utf8 && c >= 0x80) {
      const char *next = g_utf8_next_char (p);
      const bool refused = mqtt_topic_refuses (g_utf8_get_char (p));
      for (; p < next; p++)
        if (refused)
          append_escaped (level, static_cast<unsigned char> (*p));
        else
          level += *p;
      continue;
    }
    if (c == '%' || c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f || c >= 0x80)
      append_escaped (level, c);
    else
      level += *p;
    p++;
  }
  return level;
}

std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record)
{
  std::string topic = prefix;
  bool levels = true;
  /* No level gives back an empty name: such an event has no topic. */
  auto add = [&topic, &levels] (const std::string &name) {
    levels = levels && !name.empty ();
    topic += "/" + mqtt_topic_level (name.c_str ());
  };
  for (const char *const *name = record->topic_names; *name != nullptr; name++)
    add (*name);
  for (guint i = 0; i < record->source_count; i++)
    add (item_text (record->source[i], true));
  for (guint i = 0; i < record->data_count; i++)
    if (record->data[i].value_nice_name != nullptr)
      add (record->data[i].value_nice_name);
  if (!levels)
    return {};
  /* The one level "status" would be the runner's own topic: with its first letter escaped it still
   * decodes back to its name, and no other name gives that level. */
  if (topic.size () == prefix.size () + 1 + strlen (kMqttStatusLevel) &&
      topic.compare (prefix.size () + 1, std::string::npos, kMqttStatusLevel) == 0) {
    topic.resize (prefix.size () + 1);
    append_escaped (topic, static_cast<unsigned char> (kMqttStatusLevel[0]));
    topic += kMqttStatusLevel + 1;
  }
  return topic;
}

std::string mqtt_event_payload (const EventRecord *record)
{
  /* Written by hand into one buffer: no tree, no allocation per member. */
  g_autoptr (GString) json = g_string_sized_new (512);
  g_string_append (json, "{\"Topic\":");
  event_json_append_string (json, record->topic);
  g_string_append (json, ",\"UtcTime\":");
  event_json_append_string (json, record->time);
  g_string_append (json, ",\"PropertyOperation\":\"");
  g_string_append (json, event_operation_name (record->operation));
  g_string_append_c (json, '"');
  const struct {
    const char *member;
    const EventItem *items;
    guint count;
  } groups[] = {{",\"Source\":{", record->source, record->source_count},
                {",\"Data\":{", record->data, record->data_count}};
  for (const auto &group : groups) {
    g_string_append (json, group.member);
    for (guint i = 0; i < group.count; i++) {
      if (i > 0)
        g_string_append_c (json, ',');
      event_json_append_string (json, group.items[i].name);
      g_string_append_c (json, ':');
      event_json_append_string (json, item_text (group.items[i], false).c_str ());
    }
    g_string_append_c (json, '}');
  }
  g_string_append_c (json, '}');
  return std::string (json->str, json->len);
}
