/* The MQTT topics: two records of any topic names, Source and Data items under a prefix that the URL
 * parser took. Each topic splits into the prefix and one level per name (the topic names, the Source
 * values or their nice names, the nice names of the Data items), and each level decodes back to its
 * name; an empty name gives no topic at all; no level is empty, holds a wildcard or a character a broker refuses; no event topic is the
 * prefix's status topic; two different lists of names never give one topic. The payload is JSON. */
#include "fuzz_support.h"
#include "mqtt_config.h"
#include "topic_mapping.h"

#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include <algorithm>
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

const char *const kPrefixes[] = {"site/device-7", "p", "a/b/c", "\u00fcn\u00ef/c\u00f6d\u00e9"};

/* A record's parts, kept alive for as long as the record is used. */
struct Made {
  std::deque<std::string> texts;
  std::vector<const char *> names;
  std::vector<EventItem> source, data;
  EventRecord record{};
  std::vector<std::string> levels; /* the names the levels must give back, in order */
};

const char *keep (Made &made, std::string text)
{
  made.texts.push_back (std::move (text));
  return made.texts.back ().c_str ();
}

/* What a level of an item says: its value's nice name where it has one, else its value. */
std::string item_level (const EventItem &item)
{
  if (item.value_nice_name != nullptr)
    return item.value_nice_name;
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
  return item;
}

void read_record (FuzzInput &in, Made &made)
{
  int names = in.byte () % (kMaxNames + 1);
  for (int i = 0; i < names; i++) {
    made.names.push_back (keep (made, in.text (kWords, kWordCount)));
    made.levels.push_back (made.names.back ());
  }
  made.names.push_back (nullptr);
  uint8_t counts = in.byte ();
  for (int i = 0; i < counts % (kMaxItems + 1); i++)
    made.source.push_back (read_item (in, made));
  for (int i = 0; i < counts / 16 % (kMaxItems + 1); i++)
    made.data.push_back (read_item (in, made));
  for (const EventItem &item : made.source)
    made.levels.push_back (item_level (item));
  for (const EventItem &item : made.data)
    if (item.value_nice_name != nullptr)
      made.levels.push_back (item.value_nice_name);
  made.record = {"update",
                 static_cast<EventOperation> (in.byte () % 3),
                 1,
                 keep (made, in.text (kWords, kWordCount)),
                 made.names.data (),
                 "2026-12-30T04:53:20.731042Z",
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

std::string joined (const std::vector<std::string> &names)
{
  std::string text;
  for (const std::string &name : names)
    text += fuzz_quote (name) + " ";
  return text;
}

/* The topic is the prefix and a level per name, each giving back its name; brokers take it. */
void check_topic (const std::string &prefix, const std::string &topic, const Made &made)
{
  std::string names = joined (made.levels);
  /* An empty name has no level that gives it back: the event has no topic. */
  const bool empty_name = std::find (made.levels.begin (), made.levels.end (), "") != made.levels.end ();
  fuzz_check (topic.empty () == empty_name, "the names %s give the topic %s", names.c_str (),
              fuzz_quote (topic).c_str ());
  if (topic.empty ())
    return;
  fuzz_check (topic.compare (0, prefix.size (), prefix) == 0, "the topic %s does not begin with the prefix",
              fuzz_quote (topic).c_str ());
  fuzz_check (topic != prefix + "/" + kMqttStatusLevel, "the names %s give the status topic", names.c_str ());
  std::vector<std::string> levels;
  if (topic.size () > prefix.size ()) {
    fuzz_check (topic[prefix.size ()] == '/', "no / after the prefix in %s", fuzz_quote (topic).c_str ());
    g_auto (GStrv) split = g_strsplit (topic.c_str () + prefix.size () + 1, "/", -1);
    for (char **level = split; *level != nullptr; level++)
      levels.push_back (*level);
  }
  fuzz_check (levels.size () == made.levels.size (), "the names %s give %zu levels: %s", names.c_str (),
              levels.size (), fuzz_quote (topic).c_str ());
  for (size_t i = 0; i < levels.size (); i++) {
    const std::string &level = levels[i];
    fuzz_check (!level.empty (), "the names %s give an empty level: %s", names.c_str (),
                fuzz_quote (topic).c_str ());
    fuzz_check (level.find_first_of ("+#") == std::string::npos, "the level %s holds a wildcard",
                fuzz_quote (level).c_str ());
    std::string name;
    fuzz_check (percent_decode (level, name) && name == made.levels[i], "the level %s does not decode to %s",
                fuzz_quote (level).c_str (), fuzz_quote (made.levels[i]).c_str ());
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
  fuzz_check (first.levels == second.levels || first_topic.empty () || first_topic != second_topic,
              "%s and %s give one topic %s", joined (first.levels).c_str (), joined (second.levels).c_str (),
              fuzz_quote (first_topic).c_str ());
  check_payload (first);
  return 0;
}
