/* The runner's stop: SIGTERM clears every topic and says offline, also with a broker that stopped
 * reading. */
#include "mqtt_fixture.h"

using namespace e2e;

namespace {

/* A broker that stops reading holds up neither the D-Bus side nor the stop. */
TEST_F (MqttBridge, AStalledBrokerHoldsUpNeitherTheEventsNorTheStop)
{
  start_broker ();
  start_sim ();
  start_runner ();
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());
  watcher.reset ();

  broker_->pause ();
  sim ({"set Saturation on", "set Blockage on", "set Saturation off"});
  for (const char *expected : {"\"disruption\":true", "\"disruption\":true", "\"disruption\":false"})
    EXPECT_TRUE (runner_->out ().find (expected, deadline_in ())) << transcripts ();
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  broker_->resume ();
  ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
}

/* With --output none: the broker is the only consumer. */
TEST_F (MqttBridge, SigtermClearsEveryTopicAndSaysOffline)
{
  start_broker ();
  start_sim ();
  start_runner ({"--mqtt", url (), "--output", "none"});
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());

  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ());
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
  const std::map<std::string, std::string> offline = {{kStatus, "offline"}};
  EXPECT_TRUE (watcher->wait_until ([&] { return watcher->rendered () == offline; }, deadline_in ()))
      << joined (watcher->rendered ());
  expect_new_subscriber_sees (offline);
  ASSERT_TRUE (runner_->out ().read_to_end (deadline_in ()));
  EXPECT_EQ (runner_->out ().transcript ().find ("\"event\""), std::string::npos) << "no local records";
}

} // namespace
