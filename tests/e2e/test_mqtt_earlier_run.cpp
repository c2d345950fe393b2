/* What an earlier run left at the broker: a killed runner's will and states, cleared by the next
 * run; two runners of one host beside each other. */
#include "mqtt_fixture.h"

using namespace e2e;

namespace {

TEST_F (MqttBridge, SigkillLeavesOfflineFromTheWillAndTheNextRunClearsWhatItNoLongerHas)
{
  start_broker ();
  start_sim ();
  start_runner ();
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());
  runner_->signal (SIGKILL);
  (void) runner_->wait_exit (deadline_in ());
  EXPECT_TRUE (watcher->wait_until (
      [&] { return watcher->topics ().count (kStatus) && watcher->topics ().at (kStatus) == "offline"; },
      deadline_in ()))
      << joined (watcher->rendered ());

  /* The dead runner's states are still retained; the next run, with one reason fewer, must not leave
   * that reason's topics behind. */
  sim ({"remove Temperature", "drop", "take"});
  start_runner ();
  std::vector<Reason> now = {{"Interference", 0, false}, {"Blockage", 1, false}, {"Saturation", 3, false}};
  expect_new_subscriber_sees (expected_state (now));
}

/* Two runners of one host on one broker, each with a prefix of its own and the default client id: a
 * broker drops the older connection of an id that connects again, so a shared id would have them
 * take the connection from each other in turn. */
TEST_F (MqttBridge, TwoRunnersOfOneHostKeepTheirConnections)
{
  start_broker ();
  start_sim ();
  start_runner ();
  RunnerLaunch launch = runner_on_bus ();
  launch.radar_channel = "1";
  launch.output = "none";
  launch.options = {"--mqtt", "mqtt://127.0.0.1:" + std::to_string (broker_->port ()) + "/site/device-8"};
  launch.wait_ready = false;
  auto started = test_support::start_runner (launch);
  Child &other = *started;
  ASSERT_TRUE (other.err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
      << other.err ().transcript () << transcripts ();
  expect_new_subscriber_sees (expected_state (kDefaultReasons));

  /* Taken in turn, each connection would be lost within the first reconnection delay. */
  const auto until = Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (1500));
  while (Clock::now () < until)
    (void) LineStream::pump (until);
  EXPECT_EQ (log_lines_with ("lost"), 0) << transcripts ();
  EXPECT_EQ (other.err ().transcript ().find ("lost"), std::string::npos) << other.err ().transcript ();
  auto status = other.terminate ();
  ASSERT_TRUE (status.has_value ());
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << other.err ().transcript ();
}

} // namespace
