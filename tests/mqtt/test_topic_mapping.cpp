/* Where and as what a record is published: the escaping of topic levels, and the topic and payload
 * that a record maps to. */
#include "topic_mapping.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include <set>
#include <vector>

namespace {

/* Each level stands alone, matches no wildcard, and gives back exactly its text. */
TEST (MqttTopicLevel, EscapesReversiblyAndKeepsDistinctNamesDistinct)
{
  const char *const names[] = {"Saturation", "a/b",       "a%2Fb", "+",      "#",        "%",
                               "a b",        "tab\there", "",      "Zürich", "\xff\xfe", "$SYS"};
  /* C1 controls and non-characters, which a broker refuses as malformed; no-break space and BOM pass */
  const char *const awkward[] = {"A\u009b31m", "\u0085", "\ufdd0", "\uffff", "\U0010fffe", "\u00a0\ufeff"};
  std::vector<const char *> all (std::begin (names), std::end (names));
  all.insert (all.end (), std::begin (awkward), std::end (awkward));
  std::set<std::string> levels;
  for (const char *name : all) {
    SCOPED_TRACE (name);
    std::string level = mqtt_topic_level (name);
    EXPECT_EQ (level.find_first_of ("/+#"), std::string::npos) << level;
    EXPECT_TRUE (g_utf8_validate (level.c_str (), -1, nullptr)) << level;
    EXPECT_EQ (mosquitto_validate_utf8 (level.c_str (), static_cast<int> (level.size ())), MOSQ_ERR_SUCCESS)
        << level;
    g_autofree char *back = g_uri_unescape_string (level.c_str (), nullptr);
    ASSERT_NE (back, nullptr) << level;
    EXPECT_STREQ (back, name);
    levels.insert (level);
  }
  EXPECT_EQ (levels.size (), all.size ());
  EXPECT_EQ (mqtt_topic_level ("Saturation"), "Saturation") << "plain names stay readable";
}

TEST (MqttEventTopic, IsTheTopicNamesThenTheSourceThenTheNamedData)
{
  const char *const names[] = {"Device", "HardwareFailure", "RadarFailure", nullptr};
  const EventItem source[] = {{"channel", EVENT_VALUE_INT, TRUE, -1, nullptr, "Any"}};
  const EventItem data[] = {{"reason", EVENT_VALUE_INT, TRUE, 3, nullptr, "Sat/ur#tion"},
                            {"disruption", EVENT_VALUE_BOOL, TRUE, 1, nullptr, nullptr}};
  EventRecord record = {"update", EVENT_OPERATION_CHANGED,
                        4,        "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure",
                        names,    "2026-12-30T04:53:20.731042Z",
                        source,   1,
                        data,     2};

  EXPECT_EQ (mqtt_event_topic ("site/device-7", &record),
             "site/device-7/Device/HardwareFailure/RadarFailure/Any/Sat%2Fur%23tion");

  g_autoptr (JsonNode) payload = json_from_string (mqtt_event_payload (&record).c_str (), nullptr);
  ASSERT_NE (payload, nullptr);
  g_autofree char *text = json_to_string (payload, FALSE);
  EXPECT_STREQ (text, "{\"Topic\":\"tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure\","
                      "\"UtcTime\":\"2026-12-30T04:53:20.731042Z\",\"PropertyOperation\":\"Changed\","
                      "\"Source\":{\"channel\":\"-1\"},\"Data\":{\"reason\":\"3\",\"disruption\":\"true\"}}");
}

} // namespace
