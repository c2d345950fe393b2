/* Where and as what a record is published: the escaping of topic levels, and the ONVIF topic and
 * payload that the records of declared events map to. */
#include "topic_mapping.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include <set>
#include <vector>

namespace {

/* Each level stands alone, matches no wildcard, never starts the Source values, and gives back
 * exactly its text. */
TEST (MqttTopicLevel, EscapesReversiblyAndKeepsDistinctNamesDistinct)
{
  // "a/b" and "a%2Fb" stand together on purpose: if '%' were not escaped as well, the second would
  // pass unchanged and unescape to "a/b", so two names would share one level.
  const char *const names[] = {"Saturation", "a/b",       "a%2Fb", "+",      "#",        "%",    "&1",
                               "a b",        "tab\there", "",      "Zürich", "\xff\xfe", "$SYS", "a:b"};
  /* C1 controls and non-characters, which a broker refuses as malformed; no-break space and BOM pass */
  const char *const awkward[] = {"A\u009b31m", "\u0085", "\ufdd0", "\uffff", "\U0010fffe", "\u00a0\ufeff"};
  std::vector<const char *> all (std::begin (names), std::end (names));
  all.insert (all.end (), std::begin (awkward), std::end (awkward));
  std::set<std::string> levels;
  for (const char *name : all) {
    SCOPED_TRACE (name);
    std::string level = mqtt_topic_level (name);
    // A '/' would split the level in two, '+' and '#' are MQTT's wildcards, and '&' marks where
    // the values begin in an event topic.
    EXPECT_EQ (level.find_first_of ("/+#&"), std::string::npos) << level;
    // The name of bytes ff fe is not UTF-8 itself, so its level is valid only if such bytes are
    // escaped too.
    EXPECT_TRUE (g_utf8_validate (level.c_str (), -1, nullptr)) << level;
    EXPECT_EQ (mosquitto_validate_utf8 (level.c_str (), static_cast<int> (level.size ())), MOSQ_ERR_SUCCESS)
        << level;
    // Ordinary URI unescaping is enough to undo the level, so a subscriber needs no decoder of its
    // own.
    g_autofree char *back = g_uri_unescape_string (level.c_str (), nullptr);
    ASSERT_NE (back, nullptr) << level;
    EXPECT_STREQ (back, name);
    levels.insert (level);
  }
  // The set merges equal levels, so a size below the 20 names would mean that two of them
  // collided.
  EXPECT_EQ (levels.size (), all.size ());
  EXPECT_EQ (mqtt_topic_level ("Saturation"), "Saturation") << "plain names stay readable";
}

/* What a sink is handed for the events that the plugin declares, through the event library itself. */
struct Published {
  std::string record;
  bool property;
  std::string topic;
  std::string payload;
  std::string time;
  std::string changed;
};

// The sink: data is the vector given to event_producer_set_sink. Topic and payload are built here,
// while the record is at hand, and the entries keep the order in which records arrive, which the
// tests index by.
void keep (const EventRecord *record, gpointer data)
{
  static_cast<std::vector<Published> *> (data)->push_back (
      {record->record, record->property != FALSE, mqtt_event_topic ("device-7", record),
       mqtt_event_payload (record), record->time, record->changed});
}

// One callback serves every property of these tests: the user data is the name of the key to
// answer, which declare () passes along when it sets the callback.
gboolean answer_false (EventValueRequest *request, gpointer key)
{
  const int value = 0;
  return event_set_value (request, static_cast<const char *> (key), &value);
}

// One row per key of a declaration. With callback set, text and number are ignored; otherwise the
// type decides which of them is used. A null name_space, tag or value_nice_name leaves that
// attribute unset.
struct Key {
  const char *name;
  int type;
  const char *text; /* a string value */
  int number;
  bool callback; /* no value: answered by a callback */
  const char *name_space;
  const char *tag;
  const char *value_nice_name;
};

void declare (EventProducer *producer, const std::vector<Key> &keys)
{
  EventDeclaration *d = event_declaration_new (0);
  // A key is added before anything is attached to it by name. A string value is handed over as the
  // pointer itself, other values by their address.
  for (const Key &key : keys) {
    if (key.callback)
      event_declaration_add_key (d, key.name, key.type);
    else if (key.type == EVENT_VALUE_STRING)
      event_declaration_add_key_value (d, key.name, key.text, key.type);
    else
      event_declaration_add_key_value (d, key.name, &key.number, key.type);
    if (key.value_nice_name != nullptr)
      event_declaration_set_nice_names (d, key.name, nullptr, key.value_nice_name);
    if (key.name_space != nullptr)
      event_declaration_set_name_space (d, key.name, key.name_space);
    if (key.tag != nullptr)
      event_declaration_add_key_tag (d, key.name, key.tag);
    if (key.callback)
      event_declaration_set_property (d, key.name, answer_false, const_cast<char *> (key.name));
  }
  (void) event_producer_declare (producer, d);
  // The declaration is released here whatever became of declaring it; the tests look at what
  // reached the sink instead of the result.
  event_declaration_free (d);
}

std::vector<Key> failure_event (int channel, const char *channel_name)
{
  // The nice names are there to be ignored: channel -1 with the nice name "Any" appears as -1 in
  // topic and payload, and reason appears as 3, not as "Saturation". The callback on disruption
  // makes the event a property.
  return {{"channel", EVENT_VALUE_INT, nullptr, channel, false, nullptr, "onvif-source", channel_name},
          {"reason", EVENT_VALUE_INT, nullptr, 3, false, nullptr, "onvif-data", "Saturation"},
          {"disruption", EVENT_VALUE_BOOL, nullptr, 0, true, nullptr, "onvif-data", nullptr},
          {"topic0", EVENT_VALUE_STRING, "Device", 0, false, "tns1", nullptr, "Device"},
          {"topic1", EVENT_VALUE_STRING, "HardwareFailure", 0, false, "tnsbrov", nullptr, nullptr},
          {"topic2", EVENT_VALUE_STRING, "RadarFailure", 0, false, "tnsbrov", nullptr, nullptr}};
}

// The callback decides the flag: an event with a key answered by one arrives as a property, one
// without, such as the tampering notice, does not.
TEST (MqttEventTopic, IsOnvifsLocalTopicThenTheSourceValuesThenTheFixedDataOfAProperty)
{
  g_autoptr (EventProducer) producer = event_producer_new (nullptr, EVENT_FORMAT_JSON);
  std::vector<Published> seen;
  event_producer_set_sink (producer, keep, &seen);
  declare (producer, failure_event (1, nullptr));
  declare (producer, failure_event (-1, "Any"));
  /* The tampering notice: no value callback, its value given at declaration. */
  declare (producer, {{"channel", EVENT_VALUE_INT, nullptr, 1, false, nullptr, "onvif-source", nullptr},
                      {"tampering", EVENT_VALUE_INT, nullptr, 1, false, nullptr, "onvif-data", nullptr},
                      {"topic0", EVENT_VALUE_STRING, "RadarSource", 0, false, "tns1", nullptr, nullptr},
                      {"topic1", EVENT_VALUE_STRING, "Tampering", 0, false, "tnsbrov", nullptr, nullptr}});
  declare (producer,
           {{"Source", EVENT_VALUE_INT, nullptr, 0, false, nullptr, "onvif-source", nullptr},
            {"State", EVENT_VALUE_BOOL, nullptr, 0, true, nullptr, "onvif-data", nullptr},
            {"topic0", EVENT_VALUE_STRING, "VideoSource", 0, false, "tns1", nullptr, nullptr},
            {"topic1", EVENT_VALUE_STRING, "GlobalSceneChange", 0, false, "tns1", nullptr, nullptr},
            {"topic2", EVENT_VALUE_STRING, "AnalyticsService", 0, false, "tns1", nullptr, nullptr}});
  /* A topic of no namespace, with a ':' and a '&' of its own, and no Source. */
  declare (producer, {{"note", EVENT_VALUE_STRING, "a&b", 0, false, nullptr, "onvif-data", nullptr},
                      {"level", EVENT_VALUE_INT, nullptr, 0, true, nullptr, "onvif-data", nullptr},
                      {"topic0", EVENT_VALUE_STRING, "odd:name&more", 0, false, nullptr, nullptr, nullptr},
                      {"topic1", EVENT_VALUE_STRING, "Level", 0, false, "my:ns", nullptr, nullptr}});
  declare (producer, {{"topic0", EVENT_VALUE_STRING, "Bare", 0, false, "tns1", nullptr, nullptr}});

  // Levels in tns1 lose their prefix, others keep theirs. The first value after the levels carries
  // the '&', whether it comes from the Source (&1/3) or, with no Source, from the fixed data
  // (&a%26b). The live value is left out, so the topic stays the same when it changes, and so is
  // the data of the tampering notice, which ends at &1. A ':' inside a name or namespace becomes
  // %3A and cannot be taken for the separator between them. Bare has no values and gets no '&'.
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, "device-7/onvif-ej/Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure/&1/3"},
      {true, "device-7/onvif-ej/Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure/&-1/3"},
      {false, "device-7/onvif-ej/RadarSource/tnsbrov:Tampering/&1"},
      {true, "device-7/onvif-ej/VideoSource/GlobalSceneChange/AnalyticsService/&0"},
      {true, "device-7/onvif-ej/odd%3Aname%26more/my%3Ans:Level/&a%26b"},
      {false, "device-7/onvif-ej/Bare"},
  };
  // Each declaration sends one record at once, so six are expected; the assertion also guards the
  // indexing below.
  ASSERT_EQ (seen.size (), expected.size ());
  for (size_t i = 0; i < expected.size (); i++) {
    EXPECT_EQ (seen[i].property, expected[i].first) << seen[i].topic;
    EXPECT_EQ (seen[i].topic, expected[i].second);
  }
}

TEST (MqttEventPayload, IsOnvifsJsonWithTheTimeOfTheLastChangeOfAProperty)
{
  g_autoptr (EventProducer) producer = event_producer_new (nullptr, EVENT_FORMAT_JSON);
  std::vector<Published> seen;
  event_producer_set_sink (producer, keep, &seen);
  declare (producer, failure_event (-1, "Any"));
  declare (producer, {{"channel", EVENT_VALUE_INT, nullptr, 1, false, nullptr, "onvif-source", nullptr},
                      {"tampering", EVENT_VALUE_INT, nullptr, 0, false, nullptr, "onvif-data", nullptr},
                      {"topic0", EVENT_VALUE_STRING, "RadarSource", 0, false, "tns1", nullptr, nullptr}});
  // Two milliseconds set the update and the replay apart from the declarations; the checks below
  // that times differ depend on it.
  g_usleep (2000);
  /* A notice that repeats its value is news all the same; a property that did not change keeps its
   * time. */
  const int tampering = 0;
  // The list alternates key name and pointer to value. Freeing it releases the nodes alone, as the
  // name is a literal and the value a local variable.
  GList *values = g_list_append (g_list_append (nullptr, (gpointer) "tampering"), (gpointer) &tampering);
  // Id 2 is the second event declared, the notice.
  ASSERT_TRUE (event_producer_update (producer, 2, values, nullptr));
  g_list_free (values);
  event_producer_replay_to_sink (producer);

  // Two declarations, one update and two replayed snapshots, in that order.
  ASSERT_EQ (seen.size (), 5u);
  const Published &declared = seen[0];
  const Published &notice = seen[2];
  const Published &replayed = seen[3];
  // Numbers and booleans are written as JSON strings, and the topic keys do not appear in the
  // payload.
  EXPECT_EQ (declared.payload, "{\"UtcTime\":\"" + declared.time +
                                   "\",\"Source\":{\"channel\":\"-1\"},"
                                   "\"Data\":{\"reason\":\"3\",\"disruption\":\"false\"}}");
  EXPECT_EQ (replayed.record, "snapshot");
  // The record itself carries the time of the replay; the payload must not take its UtcTime from
  // there.
  EXPECT_NE (replayed.time, declared.time);
  EXPECT_EQ (replayed.payload, declared.payload) << "the time of the last change, not of the replay";
  EXPECT_EQ (notice.record, "update");
  // The value is still the 0 of the declaration, yet UtcTime is that of the update, as this event
  // is no property.
  EXPECT_EQ (notice.payload, "{\"UtcTime\":\"" + notice.time +
                                 "\",\"Source\":{\"channel\":\"1\"},\"Data\":{\"tampering\":\"0\"}}");
  EXPECT_NE (notice.time, seen[1].time);

  g_autoptr (JsonNode) parsed = json_from_string (declared.payload.c_str (), nullptr);
  ASSERT_NE (parsed, nullptr) << declared.payload;
  // With no default time zone given, GLib refuses a text that names none, so this also checks that
  // UtcTime carries its zone.
  g_autoptr (GDateTime) when = g_date_time_new_from_iso8601 (
      json_object_get_string_member (json_node_get_object (parsed), "UtcTime"), nullptr);
  EXPECT_NE (when, nullptr) << "an ISO 8601 time";
}

} // namespace
