/* What an ONVIF consumer that knows only ONVIF's mapping reads: every event, the tampering notice
 * only when it happens, and UtcTime as the time of the last change. */
#include "mqtt_fixture.h"

#include <set>

using namespace e2e;

namespace {

/* The ONVIF consumer, written from ONVIF's grammar alone, reads every event's channel and state,
 * and gets the tampering notice when it happens, unretained, and never from a declaration, a
 * withdrawal or a new connection. */
TEST_F (MqttBridge, AnOnvifConsumerReadsEveryEventAndGetsTheTamperingNoticeOnlyWhenItHappens)
{
  start_broker ();
  start_sim ();
  /* There before the runner: it sees the first connection's states as they are published. */
  auto watcher = onvif_subscribe ();
  start_runner ();
  EXPECT_TRUE (holds (*watcher, onvif_expected (kDefaultReasons))) << onvif_joined (*watcher);
  for (const auto &[where, event] : onvif_events (*watcher)) {
    EXPECT_EQ (event.prefix, kPrefix);
    EXPECT_EQ (event.item ("channel") + event.item ("Source"), event.values.at (0)) << where;
  }

  sim ({"set Saturation on"});
  EXPECT_TRUE (holds (*watcher, onvif_expected (with_state (kDefaultReasons, "Saturation", true))))
      << onvif_joined (*watcher);
  sim ({"set Saturation off"});
  EXPECT_TRUE (holds (*watcher, onvif_expected (kDefaultReasons))) << onvif_joined (*watcher);
  /* The plugin sends a notice when tampering begins. */
  const std::vector<std::string> notices = {"channel=1 | tampering=1"};
  EXPECT_EQ (tampering_notices (*watcher), notices);
  EXPECT_EQ (onvif_subscribe ()->messages ().size (), onvif_expected (kDefaultReasons).size ())
      << "a new consumer gets the retained states, and no notice";

  /* Withdrawn and declared again: no notice. */
  sim ({"drop"});
  EXPECT_TRUE (holds (*watcher, {})) << onvif_joined (*watcher);
  sim ({"take"});
  EXPECT_TRUE (holds (*watcher, onvif_expected (kDefaultReasons))) << onvif_joined (*watcher);
  EXPECT_EQ (tampering_notices (*watcher), notices);
}

/* UtcTime is when the state last changed, also in what a new connection publishes again. */
TEST_F (MqttBridge, UtcTimeIsTheTimeOfTheLastChangeAlsoAfterAReconnection)
{
  start_broker ();
  start_sim ();
  start_runner ();
  auto events_now = [this] { return onvif_events (*onvif_subscribe ()); };
  auto first = onvif_subscribe ();
  ASSERT_TRUE (holds (*first, onvif_expected (kDefaultReasons))) << onvif_joined (*first);
  const auto before = events_now ();
  first.reset ();

  broker_->kill ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connection to 127.0.0.1:", deadline_in ())) << transcripts ();
  sim ({"set Blockage on"});
  ASSERT_TRUE (runner_->out ().find ("\"disruption\":true", deadline_in ())) << transcripts ();
  std::set<std::string> update_times;
  for (const std::string &line : runner_->out ().lines ())
    if (auto record = test_support::parse_record (line); record.has_value () && record->event == "update")
      update_times.insert (record->time);
  broker_->start ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
      << transcripts ();
  auto second = onvif_subscribe ();
  ASSERT_TRUE (holds (*second, onvif_expected (with_state (kDefaultReasons, "Blockage", true))))
      << onvif_joined (*second);
  const auto after = events_now ();

  ASSERT_EQ (after.size (), before.size ());
  for (const auto &[where, event] : after) {
    SCOPED_TRACE (where);
    ASSERT_EQ (before.count (where), 1u);
    if (event.item ("reason") == "1") {
      EXPECT_NE (event.utc_time, before.at (where).utc_time);
      EXPECT_EQ (update_times.count (event.utc_time), 1u)
          << "the time of the change, not of the reconnection";
    } else {
      EXPECT_EQ (event.utc_time, before.at (where).utc_time);
    }
  }
}

} // namespace
