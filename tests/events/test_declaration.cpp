/* The contract's builder: what a declaration keeps, copied, typed and tagged, as its declare record shows it. */
#include "events_fixture.h"

#include <regex>

using namespace test_support;

namespace {

// Declares the failure event once and checks the single JSON record that results, field by field.
// The fixture overwrites its local values after declaring, so 2 and 3 here also prove that the
// values were copied.
TEST_F (EventsysTest, DeclareRecordCarriesIdTopicTimesAndTypedCopiedKeys)
{
  Answer answer = {1, 0};
  ASSERT_EQ (declare_failure_event (&answer), 1);

  auto written = lines ();
  ASSERT_EQ (written.size (), 1u);
  std::string error;
  auto record = parse_record (written[0], &error); /* also checks the time's form */
  ASSERT_TRUE (record.has_value ()) << error << ": " << written[0];
  EXPECT_EQ (record->event, "declare");
  EXPECT_EQ (record->id, 1);
  EXPECT_EQ (record->topic, "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure");
  EXPECT_TRUE (std::regex_match (record->time, std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << record->time;
  EXPECT_GT (record->monotonic_us, 0);
  // The record was stamped before this call, so its monotonic time cannot be later than the clock
  // read now.
  EXPECT_LE (record->monotonic_us, g_get_monotonic_time ());

  // Six keys were added, but topic0 to topic2 went into the topic, which leaves channel, reason
  // and disruption.
  EXPECT_EQ (record->keys.size (), 3u) << "topic levels are not payload keys";
  const Key &channel = record->keys["channel"];
  EXPECT_EQ (channel.type, "int");
  EXPECT_EQ (channel.value, "2");
  EXPECT_EQ (channel.key_nice_name, "Channel Identifier");
  EXPECT_FALSE (channel.value_nice_name.has_value ());
  const Key &reason = record->keys["reason"];
  EXPECT_EQ (reason.value, "3");
  EXPECT_EQ (reason.value_nice_name, "Saturation");
  EXPECT_EQ (reason.tags, std::vector<std::string> ({"onvif-data"}));
  const Key &disruption = record->keys["disruption"];
  EXPECT_EQ (disruption.type, "bool");
  EXPECT_EQ (disruption.value, "true");
  // Writing the declare record asked the callback exactly once.
  EXPECT_EQ (answer.asked, 1);
}

} // namespace
