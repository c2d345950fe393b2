/* The broker restarted, killed with messages held, or not reading past the bound, and events
 * withdrawn while it was away: once the runner is back, a subscriber sees exactly the current
 * state. */
#include "mqtt_fixture.h"

using namespace e2e;

namespace {

/* Without persistence the restarted broker knows nothing; with it, it brings back the state of
 * before the outage, and what went meanwhile must be cleared. */
class MqttBrokerRestart : public MqttBridge, public testing::WithParamInterface<bool> {};

TEST_P (MqttBrokerRestart, ANewSubscriberSeesExactlyTheCurrentStateAfterTheRunnerIsBack)
{
  const bool persistence = GetParam ();
  start_broker ({false, persistence, "", ""});
  start_sim ();
  start_runner ();
  expect_new_subscriber_sees (expected_state (kDefaultReasons));

  if (persistence)
    broker_->stop ();
  else
    broker_->kill ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connection to 127.0.0.1:", deadline_in ())) << transcripts ();
  /* While away: a change, a reason that goes (its events withdrawn and not declared again) and a
   * new one; the D-Bus side goes on as usual. */
  sim ({"set Blockage on", "remove Temperature", "add Fog 7 on"});
  ASSERT_TRUE (runner_->out ().find ("\"Fog\"", deadline_in ())) << transcripts ();

  broker_->start ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
      << transcripts ();
  std::vector<Reason> now = {
      {"Interference", 0, false}, {"Blockage", 1, true}, {"Saturation", 3, false}, {"Fog", 7, true}};
  expect_new_subscriber_sees (expected_state (now));
  EXPECT_EQ (log_lines_with ("mqtt: "), 3) << "connected, lost, connected\n" << transcripts ();
}

INSTANTIATE_TEST_SUITE_P (Persistence, MqttBrokerRestart, testing::Bool (),
                          [] (const testing::TestParamInfo<bool> &info) {
                            return info.param ? "WithPersistence" : "WithoutPersistence";
                          });

/* What was held when the connection went goes with it; the next connection's replay of every state
 * stands for it, so the state is exact there, and nothing of the earlier connection confirms
 * anything of the new one or cuts short the stop's wait. */
TEST_F (MqttBridge, WhatWasHeldWhenTheBrokerDiedLeavesTheStateExactAfterTheReconnection)
{
  start_broker ();
  start_sim ();
  start_runner ();
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());
  watcher.reset ();

  /* Held, unacknowledged: changes, and a new reason that has the plugin declare everything anew
   * (clears and states). */
  broker_->pause ();
  sim ({"set Saturation on", "set Blockage on", "remove Temperature", "add Fog 7 on", "set Saturation off"});
  ASSERT_TRUE (runner_->out ().find ("\"Fog\"", deadline_in ())) << transcripts ();
  ASSERT_TRUE (runner_->out ().find ("\"disruption\":false", deadline_in ())) << transcripts ();
  broker_->kill ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connection to 127.0.0.1:", deadline_in ())) << transcripts ();
  broker_->start ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
      << transcripts ();
  std::vector<Reason> now = {
      {"Interference", 0, false}, {"Blockage", 1, true}, {"Saturation", 3, false}, {"Fog", 7, true}};
  auto expected = expected_state (now);
  watcher = subscribe ();
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == expected; }, deadline_in ()))
      << joined (watcher->rendered ()) << transcripts ();

  /* A change after it, then the stop: "offline" is the last word, acknowledged before the exit. */
  sim ({"set Interference on"});
  expected = expected_state (with_state (now, "Interference", true));
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == expected; }, deadline_in ()))
      << joined (watcher->rendered ()) << "expected:\n"
      << joined (expected) << transcripts ();
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ());
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
  const std::map<std::string, std::string> offline = {{kStatus, "offline"}};
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == offline; }, deadline_in ()))
      << joined (watcher->rendered ());
  EXPECT_EQ (log_lines_with ("mqtt: "), 3) << "connected, lost, connected\n" << transcripts ();
}

/* A broker that stops reading while the changes go on: libmosquitto holds them up to the bound, then
 * only each topic's latest state waits; once the broker reads again it gets them, and a subscriber
 * the exact state. */
TEST_F (MqttBridge, PastTheBoundOnlyTheLatestStatesWaitForABrokerThatStoppedReading)
{
  start_broker ();
  start_sim ();
  start_runner ({"--mqtt", url (), "--output", "none"});
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());
  watcher.reset ();

  broker_->pause ();
  /* Saturation's changes are 3 or 4 messages each: well past the bound of 65000 held. */
  const int changes = 24000;
  const int chunk = 500;
  for (int sent = 0; sent < changes; sent += chunk) {
    std::vector<std::string> commands;
    for (int k = sent; k < sent + chunk; k++)
      commands.push_back (k % 2 == 0 ? "set Saturation off" : "set Saturation on");
    /* Each command is a line on the simulator's output: read before its pipe fills. */
    commands.push_back ("echo sent " + std::to_string (sent + chunk));
    sim (commands);
    ASSERT_TRUE (sim_->out ().find ("sent " + std::to_string (sent + chunk), deadline_in ()))
        << transcripts ();
  }
  ASSERT_TRUE (runner_->err ().find ("messages behind: only the latest state", deadline_in ()))
      << transcripts ();
  sim ({"set Blockage on"});
  (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (200));
  broker_->resume ();

  ASSERT_TRUE (runner_->err ().find ("has caught up", reconnect_deadline ())) << transcripts ();
  auto expected =
      expected_state (with_state (with_state (kDefaultReasons, "Blockage", true), "Saturation", true));
  expect_new_subscriber_sees (expected);
  EXPECT_EQ (log_lines_with ("messages behind"), 1) << transcripts ();
  EXPECT_EQ (log_lines_with ("has caught up"), 1) << transcripts ();
  EXPECT_EQ (log_lines_with ("lost"), 0) << transcripts ();
}

/* Withdrawn while the broker was away: with the broker paused, changes and a new state are held;
 * the broker is killed, the service goes (every event withdrawn), and a fresh broker comes on the
 * same port. Once "online", nothing of the withdrawn events is retained, from what was held or
 * otherwise; the stop leaves nothing either. */
TEST_F (MqttBridge, WhatWasWithdrawnWhileTheBrokerWasAwayIsNotRetainedOnTheNextConnection)
{
  start_broker ();
  start_sim ();
  start_runner ();
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());
  watcher.reset ();

  broker_->pause ();
  std::vector<std::string> commands;
  for (int change = 0; change < 100; change++)
    commands.push_back (change % 2 == 0 ? "set Saturation on" : "set Saturation off");
  commands.push_back ("set Blockage on");
  sim (commands);
  /* Blockage's new state on channel 1 and on the Any channel. */
  for (int seen = 0; seen < 2;) {
    auto line = runner_->out ().next (deadline_in ());
    ASSERT_TRUE (line) << transcripts ();
    auto record = test_support::parse_record (*line);
    seen += record.has_value () && record->event == "update" && record->value ("reason") == "1";
  }
  broker_->kill ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connection to 127.0.0.1:", deadline_in ())) << transcripts ();
  sim ({"drop"});
  /* The four reasons' failure events on both channels, the tampering and the scene change. */
  for (size_t withdrawn = 0; withdrawn < 2 * kDefaultReasons.size () + 2;) {
    auto line = runner_->out ().next (deadline_in ());
    ASSERT_TRUE (line) << transcripts ();
    auto record = test_support::parse_record (*line);
    withdrawn += record.has_value () && record->event == "withdraw";
  }

  broker_->start ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
      << transcripts ();
  const std::map<std::string, std::string> only_online = {{kStatus, "online"}};
  expect_new_subscriber_sees (only_online);
  /* What the runner still held is out once it has stopped. */
  ASSERT_NO_FATAL_FAILURE (stop_runner_until_it_left ());
  const std::map<std::string, std::string> offline = {{kStatus, "offline"}};
  EXPECT_EQ (joined (subscribe ()->rendered ()), joined (offline)) << transcripts ();
}

} // namespace
