/* The quality of service asked, for every message. */
#include "mqtt_fixture.h"

#include <set>

using namespace e2e;

namespace {

/* Every message, the retained states, the changes and the notice, at the quality of service asked. */
TEST_F (MqttBridge, EveryMessageGoesAtTheQualityOfServiceAsked)
{
  start_broker ();
  start_sim ();
  const auto on = onvif_expected (with_state (kDefaultReasons, "Saturation", true));
  for (int qos : {0, 1, 2}) {
    SCOPED_TRACE (qos);
    start_runner ({"--mqtt", url (), "--mqtt-qos", std::to_string (qos)});
    ConsumerOptions options;
    options.qos = 2;
    auto watcher = onvif_subscribe (options);
    ASSERT_TRUE (holds (*watcher, onvif_expected (kDefaultReasons))) << onvif_joined (*watcher);
    sim ({"set Saturation on"});
    ASSERT_TRUE (holds (*watcher, on)) << onvif_joined (*watcher);
    EXPECT_EQ (tampering_notices (*watcher).size (), 1u);
    std::set<int> levels;
    for (const auto &message : watcher->messages ())
      levels.insert (message.qos);
    EXPECT_EQ (levels, std::set<int>{qos});
    sim ({"set Saturation off"});
    ASSERT_TRUE (holds (*watcher, onvif_expected (kDefaultReasons))) << onvif_joined (*watcher);
    runner_->signal (SIGTERM);
    (void) runner_->wait_exit (deadline_in ());
  }
}

} // namespace
