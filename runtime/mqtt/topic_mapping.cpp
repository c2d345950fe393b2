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

/* colon: ':' is escaped too, for the parts of an alias:Name level. */
std::string escaped_level (const char *text, bool colon)
{
  std::string level;
  // Judged for the whole text: a single invalid byte has every byte from 0x80 up escaped, even
  // those of valid characters beside it.
  const bool utf8 = g_utf8_validate (text, -1, nullptr);
  for (const char *p = text; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char> (*p);
    if (utf8 && c >= 0x80) {
      const char *next = g_utf8_next_char (p);
      const bool refused = mqtt_topic_refuses (g_utf8_get_char (p));
      // A character is escaped or kept whole, since escaping only some of its bytes would leave
      // invalid UTF-8 in the topic.
      for (; p < next; p++)
        if (refused)
          append_escaped (level, static_cast<unsigned char> (*p));
        else
          level += *p;
      continue;
    }
    // '%' is escaped itself, so a literal "%2F" becomes "%252F" and stays distinct from an escaped
    // '/'. Bytes from 0x80 up get here only when the text is not valid UTF-8.
    if (c == '%' || c == '/' || c == '+' || c == '#' || c == '&' || (colon && c == ':') || c < 0x20 ||
        c == 0x7f || c >= 0x80)
      append_escaped (level, c);
    else
      level += *p;
    p++;
  }
  return level;
}

} // namespace

std::string mqtt_item_text (const EventItem &item)
{
  if (!item.has_value)
    return "";
  if (item.type == EVENT_VALUE_STRING)
    return item.text != nullptr ? item.text : "";
  if (item.type == EVENT_VALUE_BOOL)
    return item.number != 0 ? "true" : "false";
  return std::to_string (item.number);
}

std::string mqtt_topic_level (const char *text) { return escaped_level (text, false); }

std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record)
{
  std::string topic = prefix + "/" + kMqttPayloadPrefix;
  bool levels = true;
  /* No level gives back an empty name: such an event has no topic. */
  auto add = [&topic, &levels] (const std::string &level, bool empty) {
    // Once false it stays false; the topic is still built to the end, then dropped for an empty
    // string.
    levels = levels && !empty;
    topic += level;
  };
  for (guint level = 0; record->topic_names[level] != nullptr; level++) {
    const char *name_space = record->topic_name_spaces[level];
    std::string alias;
    // Alias and name are escaped apart, with ':' included, so the only bare ':' in a level is the
    // one added between them.
    if (name_space != nullptr && *name_space != '\0' && strcmp (name_space, kMqttOnvifNameSpace) != 0)
      alias = escaped_level (name_space, true) + ":";
    add ("/" + alias + escaped_level (record->topic_names[level], true), *record->topic_names[level] == '\0');
  }
  // Shared by the Source and the fixed Data values, so '&' marks whichever comes first. Under
  // tns1:RuleEngine, the values "1" and "a/b" give PREFIX/onvif-ej/RuleEngine/&1/a%2Fb.
  const char *before = "/&"; /* the first value */
  auto add_value = [&] (const EventItem &item) {
    const std::string text = mqtt_item_text (item);
    add (before + mqtt_topic_level (text.c_str ()), text.empty ());
    before = "/";
  };
  for (guint i = 0; i < record->source_count; i++)
    add_value (record->source[i]);
  if (record->property)
    for (guint i = 0; i < record->data_count; i++)
      if (record->data[i].fixed)
        add_value (record->data[i]);
  if (!levels)
    return {};
  return topic;
}

std::string mqtt_event_payload (const EventRecord *record)
{
  /* Written by hand into one buffer: no tree, no allocation per member. */
  g_autoptr (GString) json = g_string_sized_new (256);
  g_string_append (json, "{\"UtcTime\":");
  event_json_append_string (json, record->property ? record->changed : record->time);
  // Each opening text carries the comma that parts it from the member before, so both groups are
  // written even with no items, as "Source":{}.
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
      // An item without a value keeps its member, with an empty text; unlike in the topic, it does
      // not rule the event out.
      event_json_append_string (json, mqtt_item_text (group.items[i]).c_str ());
    }
    g_string_append_c (json, '}');
  }
  g_string_append_c (json, '}');
  return std::string (json->str, json->len);
}
