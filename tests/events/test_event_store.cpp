/* What declared events share: the topic made again from updated levels, a value nice name bound to the
 * declared value. */
#include "events_fixture.h"

using namespace test_support;

namespace {

// Checks what later records show after an update changes a stored value. One test replaces a topic
// level and expects the rebuilt topic in the update and withdraw records; the other moves a reason
// code away from the value its nice name was given for.
TEST_F (EventsysTest, AnUpdateOfATopicLevelChangesTheTopicOfLaterRecords)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  GList item = {(gpointer) "Other", nullptr, nullptr};
  GList key = {(gpointer) "topic2", &item, nullptr};
  // Completes the back link of the two-node stack list: key first, then its value.
  item.prev = &key;
  g_autoptr (GError) error = nullptr;

  ASSERT_TRUE (event_producer_update (producer (), id, &key, &error));
  ASSERT_TRUE (event_producer_withdraw (producer (), id));

  auto written = lines ();
  ASSERT_EQ (written.size (), 3u);
  for (size_t i : {1u, 2u}) {
    auto record = parse_record (written[i]);
    ASSERT_TRUE (record.has_value ()) << written[i];
    EXPECT_EQ (record->topic, "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:Other");
  }
}

TEST_F (EventsysTest, AValueNiceNameNamesTheDeclaredValueOnly)
{
  Answer answer = {0, 0};
  // Must come before the declaration, which would otherwise create a JSON producer.
  producer (EVENT_FORMAT_TEXT);
  int id = declare_failure_event (&answer);
  const int other = 4;
  GList value = {(gpointer) &other, nullptr, nullptr};
  GList key = {(gpointer) "reason", &value, nullptr};
  ASSERT_TRUE (event_producer_update (producer (), id, &key, nullptr));

  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  EXPECT_NE (written[0].find (R"( reason=3("Saturation") )"), std::string::npos) << written[0];
  EXPECT_NE (written[1].find (" update Changed #1 "), std::string::npos) << written[1];
  // With the name still attached, the text would read reason=4("Saturation") and not match.
  EXPECT_NE (written[1].find (" channel=2 reason=4 disruption=false"), std::string::npos)
      << "a changed code keeps no name it no longer has: " << written[1];
}

} // namespace
