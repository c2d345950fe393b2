/* What a subscriber holds of the radar service's events: the retained state, the changes, the
 * withdrawal and the return; thousands of states at once; reasons of any name; a topic too long
 * for MQTT. */
#include "mqtt_fixture.h"

using namespace e2e;

namespace {

TEST_F (MqttBridge, ASubscriberGetsTheRetainedStateTheChangesTheWithdrawalAndTheReturn)
{
  start_broker ();
  start_sim ();
  start_runner ();
  expect_new_subscriber_sees (expected_state (kDefaultReasons));

  auto watcher = subscribe ();
  sim ({"set Saturation on"});
  auto changed = expected_state (with_state (kDefaultReasons, "Saturation", true));
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == changed; }, deadline_in ()))
      << joined (watcher->rendered ());
  expect_new_subscriber_sees (changed);

  sim ({"drop"});
  const std::map<std::string, std::string> only_online = {{kStatus, "online"}};
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == only_online; }, deadline_in ()))
      << joined (watcher->rendered ());
  expect_new_subscriber_sees (only_online);

  sim ({"take"});
  expect_new_subscriber_sees (expected_state (with_state (kDefaultReasons, "Saturation", true)));
}

/* Thousands of events declared at once, more than go out while little is held: their states go in
 * turn as the broker takes what is held, each asked of the event library anew, and "online" only
 * after the last of them. */
TEST_F (MqttBridge, ThousandsOfStatesDeclaredAtOnceGoInTurnAndOnlineComesAfterTheLast)
{
  /* A broker that drops nothing for a subscriber slower than the runner. */
  BrokerOptions options;
  options.unbounded_queues = true;
  start_broker (options);
  std::string served;
  const std::vector<Reason> reasons = many_reasons (3000, served);
  start_sim (served);
  auto watcher = subscribe ();
  start_runner ({"--mqtt", url (), "--output", "none"});
  ASSERT_TRUE (watcher->wait_until (
      [&] { return watcher->topics ().count (kStatus) != 0 && watcher->topics ().at (kStatus) == "online"; },
      /* Thousands of messages, also under a sanitizer or an emulator. */
      Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (20000))))
      << watcher->topics ().size () << " topics\n"
      << transcripts ();
  const auto expected = expected_state (reasons);
  /* What the watcher held when "online" came, from the messages in the order they arrived. */
  std::map<std::string, std::string> before_online;
  size_t online_at = 0;
  for (; online_at < watcher->messages ().size (); online_at++) {
    const auto &message = watcher->messages ()[online_at];
    if (message.topic == kStatus && message.payload == "online")
      break;
    if (!message.retained)
      continue;
    if (message.payload.empty ())
      before_online.erase (message.topic);
    else
      before_online[message.topic] = test_support::render_payload (message.payload);
  }
  ASSERT_LT (online_at, watcher->messages ().size ());
  before_online[kStatus] = "online";
  EXPECT_EQ (before_online.size (), expected.size ()) << "states before \"online\"";
  EXPECT_TRUE (before_online == expected) << "not every state before \"online\"";
  const auto seen = watcher->rendered ();
  EXPECT_TRUE (seen == expected) << "the state once \"online\" came";
}

/* The reason's name is no part of a topic: a name of any size or characters is published like
 * any other, at the topic of its code, and a change reaches that topic alone. */
TEST_F (MqttBridge, EveryReasonHasATopicOfItsOwnWhateverItsName)
{
  start_broker ();
  /* Served from the start: a command line of that size to the simulator would fill its pipes. */
  const std::string long_name (70000, 'L');
  start_sim ("a=0,a/b=1,+=2,#=3,%2F=4,b=5," + long_name + "=9:on");
  start_runner ();
  const std::vector<Reason> reasons = {{"a", 0, false},     {"a/b", 1, false}, {"+", 2, false},
                                       {"#", 3, false},     {"%2F", 4, false}, {"b", 5, false},
                                       {long_name, 9, true}};
  auto watcher = subscribe ();
  EXPECT_TRUE (
      watcher->wait_until ([&] { return watcher->rendered () == expected_state (reasons); }, deadline_in ()))
      << joined (watcher->rendered ());

  std::map<std::string, int> before;
  for (const auto &[topic, payload] : watcher->topics ())
    before[topic] = watcher->messages_for (topic);
  sim ({"set + on"});
  const auto changed = expected_state (with_state (reasons, "+", true));
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == changed; }, deadline_in ()))
      << joined (watcher->rendered ());
  for (const auto &[topic, count] : before)
    if (topic.find ("/&1/2") == std::string::npos && topic.find ("/&-1/2") == std::string::npos) {
      EXPECT_EQ (watcher->messages_for (topic), count) << topic;
    }
  EXPECT_EQ (log_lines_with ("is not published"), 0) << transcripts ();
}

/* A prefix that leaves no room in MQTT's 65,535 bytes for the events' topics: each event is said
 * once in the log, not dropped in silence, and the status is published as ever. */
TEST_F (MqttBridge, AnEventWhoseTopicIsTooLongForMqttIsOneLogLine)
{
  start_broker ();
  start_sim ();
  const std::string prefix (65500, 'p');
  start_runner ({"--mqtt", "mqtt://127.0.0.1:" + std::to_string (broker_->port ()) + "/" + prefix});
  auto watcher = std::make_unique<MqttConsumer> (broker_->port (), prefix);
  const std::map<std::string, std::string> online = {{prefix + "/status", "online"}};
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->topics () == online; }, deadline_in ()));
  runner_->signal (SIGUSR1); /* the snapshot reaches the sink too, and must not say it again */
  ASSERT_TRUE (runner_->out ().find ("{\"event\":\"snapshot\"", deadline_in ())) << transcripts ();
  sim ({"set Saturation on"});
  ASSERT_TRUE (runner_->out ().find ("\"tampering\":{", deadline_in ())) << transcripts ();
  ASSERT_TRUE (runner_->terminate ().has_value ());
  ASSERT_TRUE (runner_->err ().read_to_end (deadline_in ()));
  EXPECT_EQ (log_lines_with ("is not published: its topic has"), 10) << "one line for each event";
  for (const auto &message : watcher->messages ())
    EXPECT_EQ (message.topic, prefix + "/status");
}

} // namespace
