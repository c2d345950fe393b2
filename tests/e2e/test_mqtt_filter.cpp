/* The filter of the events published. */
#include "mqtt_fixture.h"

#include <algorithm>

using namespace e2e;

namespace {

/* Only the events whose topic the filter chooses reach the broker, the notice among them. */
TEST_F (MqttBridge, TheFilterChoosesTheEventsPublished)
{
  start_broker ();
  start_sim ();
  struct Case {
    const char *filter;
    std::vector<std::string> chosen; /* LocalTopics */
  };
  const Case cases[] = {
      {"tns1:VideoSource//.|tns1:RadarSource//.", {kScene, kTampering}},
      {"tns1:Device/tnsbrov:HardwareFailure//.", {kFailure}},
      {"tns1:VideoSource/GlobalSceneChange/AnalyticsService", {kScene}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.filter);
    auto chosen = [&] (const std::map<std::string, std::string> &all) {
      std::map<std::string, std::string> kept;
      for (const auto &[where, state] : all)
        if (std::find (c.chosen.begin (), c.chosen.end (), where.substr (0, where.find (" &"))) !=
            c.chosen.end ())
          kept[where] = state;
      return kept;
    };
    start_runner ({"--mqtt", url (), "--mqtt-filter", c.filter});
    /* A failure event per reason and channel (the Any one too), the tampering and the scene change. */
    wait_until_declared (2 * kDefaultReasons.size () + 2);
    auto watcher = onvif_subscribe ();
    ASSERT_TRUE (holds (*watcher, chosen (onvif_expected (kDefaultReasons)))) << onvif_joined (*watcher);
    /* The plugin sends the notice before the scene change and the Any failure event: once the
     * state of those is through, the notice would be too. */
    sim ({"set Saturation on"});
    ASSERT_TRUE (holds (*watcher, chosen (onvif_expected (with_state (kDefaultReasons, "Saturation", true)))))
        << onvif_joined (*watcher);
    const bool notice = std::find (c.chosen.begin (), c.chosen.end (), kTampering) != c.chosen.end ();
    EXPECT_EQ (tampering_notices (*watcher).size (), notice ? 1u : 0u);
    for (const auto &message : watcher->messages ()) {
      if (message.payload.empty ())
        continue; /* a topic cleared */
      std::string why;
      auto event = test_support::onvif_read (message.topic, message.payload, why);
      ASSERT_TRUE (event.has_value ()) << message.topic << ": " << why;
      const std::string where = event->where ();
      EXPECT_NE (std::find (c.chosen.begin (), c.chosen.end (), where.substr (0, where.find (" &"))),
                 c.chosen.end ())
          << message.topic;
    }
    sim ({"set Saturation off"});
    ASSERT_TRUE (holds (*watcher, chosen (onvif_expected (kDefaultReasons)))) << onvif_joined (*watcher);
    runner_->signal (SIGTERM);
    (void) runner_->wait_exit (deadline_in ());
  }
}

} // namespace
