/* The MQTT topics: two records of any topic names and namespaces, Source and Data items under a prefix
 * that the URL parser took. Each topic is the prefix, onvif-ej, one level per topic name (alias:Name
 * unless the namespace is ONVIF's own), then after "&" one level per value (the Source values, then a
 * property's fixed Data values); each part decodes back to its name and "/&" stands once. An empty
 * name or value gives no topic at all; no level is empty, holds a wildcard or a character a broker
 * refuses; no event topic is the prefix's status topic; two different lists of names never give one
 * topic. The payload is JSON of UtcTime, Source and Data, nothing else. */
#include "fuzz_support.h"
#include "mqtt_config.h"
#include "topic_mapping.h"

#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int kMaxNames = 5;
constexpr int kMaxItems = 3;
/* MQTT's limit: the sink publishes no longer topic. */
constexpr size_t kMaxTopicBytes = 65535;

const char *const kWords[] = {
    "status",     "",     "%",        "%25",          "a/b",          "+",
    "#",          "$SYS", "\xc2\x85", "\xef\xbf\xbe", "\xef\xb7\x90", "\xf4\x8f\xbf\xbf",
    "Saturation", "Any",  "\xff",     "%73tatus"};
constexpr size_t kWordCount = G_N_ELEMENTS (kWords);

/* Namespaces: none, ONVIF's own (left out of topics), others. */
const char *const kNameSpaces[] = {nullptr, "tns1", "", "tnsbrov", "a:b", "%3A"};

const char *const kPrefixes[] = {"site/device-7", "p", "a/b/c", "\u00fcn\u00ef/c\u00f6d\u00e9"};

/* A record's parts, kept alive for as long as the record is used. */
struct Made {
  std::deque<std::string> texts;
  std::vector<const char *> names, name_spaces;
  std::vector<EventItem> source, data;
  EventRecord record{};
  /* What the parts of the topic must give back, in order: each LocalTopic level as alias and name
   * (the alias empty for none and for ONVIF's own), then the values. */
  std::vector<std::pair<std::string, std::string>> local;
  std::vector<std::string> values;
};

const char *keep (Made &made, std::string text)
{
  made.texts.push_back (std::move (text));
  return made.texts.back ().c_str ();
}

/* What a level of an item says: its value, as ONVIF's SimpleItem Value. */
std::string item_level (const EventItem &item)
{
  if (!item.has_value)
    return "";
  if (item.type == EVENT_VALUE_STRING)
    return item.text;
  if (item.type == EVENT_VALUE_BOOL)
    return item.number != 0 ? "true" : "false";
  return std::to_string (item.number);
}

EventItem read_item (FuzzInput &in, Made &made)
{
  EventItem item{};
  item.name = keep (made, in.text (kWords, kWordCount));
  uint8_t how = in.byte ();
  item.type = how % 3 == 0 ? EVENT_VALUE_INT : how % 3 == 1 ? EVENT_VALUE_BOOL : EVENT_VALUE_STRING;
  item.has_value = (how & 0x10) == 0;
  if (item.has_value) {
    if (item.type == EVENT_VALUE_STRING)
      item.text = keep (made, in.text (kWords, kWordCount));
    else if (item.type == EVENT_VALUE_BOOL)
      item.number = in.byte () & 1;
    else
      item.number = (how & 0x20) != 0 ? in.i32 () : in.byte () % 4 - 1;
  }
  if ((how & 0x40) != 0)
    item.value_nice_name = keep (made, in.text (kWords, kWordCount));
  item.fixed = (how & 0x80) != 0;
  return item;
}

void read_record (FuzzInput &in, Made &made)
{
  int names = in.byte () % (kMaxNames + 1);
  for (int i = 0; i < names; i++) {
    made.names.push_back (keep (made, in.text (kWords, kWordCount)));
    const char *name_space = kNameSpaces[in.byte () % G_N_ELEMENTS (kNameSpaces)];
    made.name_spaces.push_back (name_space);
    const bool alias = name_space != nullptr && *name_space != '\0' && strcmp (name_space, "tns1") != 0;
    made.local.emplace_back (alias ? name_space : "", made.names.back ());
  }
  made.names.push_back (nullptr);
  uint8_t counts = in.byte ();
  for (int i = 0; i < counts % (kMaxItems + 1); i++)
    made.source.push_back (read_item (in, made));
  for (int i = 0; i < counts / 16 % (kMaxItems + 1); i++)
    made.data.push_back (read_item (in, made));
  const bool property = (counts & 0x08) != 0;
  for (const EventItem &item : made.source)
    made.values.push_back (item_level (item));
  if (property)
    for (const EventItem &item : made.data)
      if (item.fixed)
        made.values.push_back (item_level (item));
  made.record = {"update",
                 static_cast<EventOperation> (in.byte () % 3),
                 1,
                 keep (made, in.text (kWords, kWordCount)),
                 made.names.data (),
                 made.name_spaces.data (),
                 property,
                 "2026-12-30T04:53:20.731042Z",
                 "2026-12-30T04:53:19.000001Z",
                 made.source.data (),
                 static_cast<guint> (made.source.size ()),
                 made.data.data (),
                 static_cast<guint> (made.data.size ())};
}

/* Percent-decoding as a subscriber does it; false for a % not followed by two hex digits. */
bool percent_decode (const std::string &level, std::string &name)
{
  name.clear ();
  for (size_t i = 0; i < level.size (); i++) {
    if (level[i] != '%') {
      name += level[i];
      continue;
    }
    if (i + 2 >= level.size () || !g_ascii_isxdigit (level[i + 1]) || !g_ascii_isxdigit (level[i + 2]))
      return false;
    name +=
        static_cast<char> (g_ascii_xdigit_value (level[i + 1]) * 16 + g_ascii_xdigit_value (level[i + 2]));
    i += 2;
  }
  return true;
}

std::string joined (const Made &made)
{
  std::string text;
  for (const auto &[alias, name] : made.local)
    text += (alias.empty () ? "" : fuzz_quote (alias) + ":") + fuzz_quote (name) + " ";
  text += "& ";
  for (const std::string &value : made.values)
    text += fuzz_quote (value) + " ";
  return text;
}

/* A level as a broker and a subscriber take it: not empty, no wildcard, giving back name. */
void check_level (const std::string &level, const std::string &name, const std::string &topic)
{
  fuzz_check (!level.empty (), "an empty level in %s", fuzz_quote (topic).c_str ());
  fuzz_check (level.find_first_of ("+#&") == std::string::npos, "the level %s holds a wildcard or &",
              fuzz_quote (level).c_str ());
  std::string decoded;
  fuzz_check (percent_decode (level, decoded) && decoded == name, "the level %s does not decode to %s",
              fuzz_quote (level).c_str (), fuzz_quote (name).c_str ());
}

/* The topic is the prefix, onvif-ej, a level per topic name and, after &, a level per value, each
 * giving back what it stands for; brokers take it. */
void check_topic (const std::string &prefix, const std::string &topic, const Made &made)
{
  std::string names = joined (made);
  /* An empty name has no level that gives it back: the event has no topic. */
  bool empty_name = std::find (made.values.begin (), made.values.end (), "") != made.values.end ();
  for (const auto &[alias, name] : made.local)
    empty_name = empty_name || name.empty ();
  fuzz_check (topic.empty () == empty_name, "the names %s give the topic %s", names.c_str (),
              fuzz_quote (topic).c_str ());
  if (topic.empty ())
    return;
  const std::string start = prefix + "/" + kMqttPayloadPrefix;
  fuzz_check (topic.compare (0, start.size (), start) == 0,
              "the topic %s does not begin with PREFIX/onvif-ej", fuzz_quote (topic).c_str ());
  fuzz_check (topic != prefix + "/" + kMqttStatusLevel, "the names %s give the status topic", names.c_str ());
  const size_t amp = topic.find ("/&");
  fuzz_check (amp == topic.rfind ("/&") && (amp == std::string::npos) == made.values.empty (),
              "the names %s give the values of %s", names.c_str (), fuzz_quote (topic).c_str ());
  const std::string local =
      topic.substr (start.size (), amp == std::string::npos ? std::string::npos : amp - start.size ());
  std::vector<std::string> levels;
  g_auto (GStrv) split = g_strsplit (local.c_str (), "/", -1);
  for (char **level = split; *level != nullptr; level++)
    if (level != split || **level != '\0') /* the empty text before the first / */
      levels.push_back (*level);
  fuzz_check (levels.size () == made.local.size (), "the names %s give %zu levels: %s", names.c_str (),
              levels.size (), fuzz_quote (topic).c_str ());
  for (size_t i = 0; i < levels.size (); i++) {
    const std::string &level = levels[i];
    const size_t colon = level.find (':');
    fuzz_check (colon == level.rfind (':') && (colon != std::string::npos) == !made.local[i].first.empty (),
                "the level %s is not alias:Name or Name", fuzz_quote (level).c_str ());
    if (colon != std::string::npos)
      check_level (level.substr (0, colon), made.local[i].first, topic);
    check_level (colon == std::string::npos ? level : level.substr (colon + 1), made.local[i].second, topic);
  }
  if (amp != std::string::npos) {
    g_auto (GStrv) values = g_strsplit (topic.c_str () + amp + 2, "/", -1);
    fuzz_check (g_strv_length (values) == made.values.size (), "the names %s give %u values: %s",
                names.c_str (), g_strv_length (values), fuzz_quote (topic).c_str ());
    for (size_t i = 0; i < made.values.size (); i++)
      check_level (values[i], made.values[i], topic);
  }
  if (topic.size () <= kMaxTopicBytes) {
    fuzz_check (mosquitto_validate_utf8 (topic.c_str (), static_cast<int> (topic.size ())) ==
                    MOSQ_ERR_SUCCESS,
                "a broker refuses the characters of %s", fuzz_quote (topic).c_str ());
    fuzz_check (mosquitto_pub_topic_check2 (topic.c_str (), topic.size ()) == MOSQ_ERR_SUCCESS,
                "a broker refuses the topic %s", fuzz_quote (topic).c_str ());
  }
}

void check_payload (const Made &made)
{
  const std::string payload = mqtt_event_payload (&made.record);
  g_autoptr (JsonParser) parser = json_parser_new ();
  g_autoptr (GError) error = nullptr;
  fuzz_check (
      g_utf8_validate (payload.data (), static_cast<gssize> (payload.size ()), nullptr) &&
          json_parser_load_from_data (parser, payload.data (), static_cast<gssize> (payload.size ()), &error),
      "the payload does not parse (%s): %s", error != nullptr ? error->message : "not UTF-8",
      fuzz_quote (payload).c_str ());
  JsonNode *root = json_parser_get_root (parser);
  fuzz_check (root != nullptr && JSON_NODE_HOLDS_OBJECT (root), "the payload is not an object");
  std::string order;
  JsonObjectIter iter;
  const char *member;
  JsonNode *value;
  json_object_iter_init_ordered (&iter, json_node_get_object (root));
  while (json_object_iter_next_ordered (&iter, &member, &value))
    order += std::string (member) + " ";
  fuzz_check (order == "UtcTime Source Data ", "the payload's members are %s", order.c_str ());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzInput in (data, size);
  /* A prefix as the URL gives it: one of the usual ones, or whatever the parser takes. */
  std::string prefix = kPrefixes[in.byte () % G_N_ELEMENTS (kPrefixes)];
  MqttUrl url;
  if ((in.byte () & 1) != 0 &&
      mqtt_url_parse (("mqtt://h/" + in.text (kWords, kWordCount)).c_str (), url, nullptr))
    prefix = url.prefix;

  Made first, second;
  read_record (in, first);
  read_record (in, second);
  const std::string first_topic = mqtt_event_topic (prefix, &first.record);
  const std::string second_topic = mqtt_event_topic (prefix, &second.record);
  check_topic (prefix, first_topic, first);
  check_topic (prefix, second_topic, second);
  fuzz_check ((first.local == second.local && first.values == second.values) || first_topic.empty () ||
                  first_topic != second_topic,
              "%s and %s give one topic %s", joined (first).c_str (), joined (second).c_str (),
              fuzz_quote (first_topic).c_str ());
  check_payload (first);
  return 0;
}
