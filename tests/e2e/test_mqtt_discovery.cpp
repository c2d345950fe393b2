/* corvane-host with the plugin against a real mosquitto broker, as Home Assistant and a subscriber
 * that minds the order of messages see it: the discovery config with a binary sensor per event, their
 * states and their removal; "online" only once a new run's state is all out; a rebuild of the events
 * in one turn as new states only. The checks hold whatever the topics of the events are. */
#include "broker.h"
#include "discovery_consumer.h"
#include "runner_with_simulator.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <set>

using namespace e2e;
using test_support::MosquittoBroker;

namespace {

const char kPrefix[] = "site/device-7";
const char kStatus[] = "site/device-7/status";
const char kDiscovery[] = "homeassistant";

Clock::time_point reconnect_deadline ()
{
  return Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (20000));
}

std::string joined (const std::map<std::string, std::string> &state)
{
  std::string text;
  for (const auto &[name, value] : state)
    text += "  " + name + " = " + value + "\n";
  return text;
}

/* The binary sensors of the plugin on radar channel 1 for the reasons, with the states of those
 * named in on. */
std::map<std::string, std::string> expected_sensors (const std::vector<std::string> &reasons,
                                                     const std::set<std::string> &on = {})
{
  std::map<std::string, std::string> sensors;
  for (const std::string &reason : reasons) {
    const char *state = on.count (reason) ? "on" : "off";
    sensors["Radar failure channel 1 " + reason] = state;
    sensors["Radar failure channel Any " + reason] = state;
    if (reason == "Saturation")
      sensors["Analytics service Source 0"] = state;
  }
  return sensors;
}

const std::vector<std::string> kDefaultReasons = {"Interference", "Blockage", "Temperature", "Saturation"};

/* What the broker retains under the prefix now, but the status. */
std::set<std::string> retained_topics (int port)
{
  MessageLog now (port, {std::string (kPrefix) + "/#"});
  std::set<std::string> topics;
  for (const BrokerMessage &message : now.messages ())
    if (message.topic != kStatus)
      topics.insert (message.topic);
  return topics;
}

/* The same once the runner has published the state of the default reasons' events (each of their
 * eight failure events at least) and nothing more came for a moment. */
std::set<std::string> settled_retained_topics (int port)
{
  std::set<std::string> topics;
  const auto deadline = deadline_in ();
  for (;;) {
    std::set<std::string> now = retained_topics (port);
    if ((now.size () >= 8 && now == topics) || Clock::now () >= deadline)
      return now;
    topics = now;
    (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (100)));
  }
}

class MqttConsumers : public RunnerWithSimulator {
protected:
  void SetUp () override
  {
    RunnerWithSimulator::SetUp ();
    broker_ = std::make_unique<MosquittoBroker> ();
  }
  ~MqttConsumers () override
  {
    runner_.reset ();
    sim_.reset ();
  }

  std::string url () const { return "mqtt://127.0.0.1:" + std::to_string (broker_->port ()) + "/" + kPrefix; }

  void start_runner (const std::vector<std::string> &options)
  {
    RunnerLaunch launch = runner_on_bus ();
    launch.radar_channel = "1";
    launch.output = "none";
    launch.options = {"--mqtt", url ()};
    launch.options.insert (launch.options.end (), options.begin (), options.end ());
    runner_ = test_support::start_runner (launch);
    ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
        << transcripts ();
  }

  std::string transcripts () const { return children_transcripts (false) + broker_->log ().transcript (); }

  /* The index of the first "online" that the runner sent after the log began, or -1. */
  static int online_at (const MessageLog &log)
  {
    for (size_t i = 0; i < log.messages ().size (); i++) {
      const BrokerMessage &message = log.messages ()[i];
      if (message.topic == kStatus && message.payload == "online" && !message.retained)
        return static_cast<int> (i);
    }
    return -1;
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F (MqttConsumers, HomeAssistantGetsABinarySensorPerEventTheirStatesAndTheirRemoval)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  DiscoveryConsumer ha (broker_->port (), kDiscovery, kPrefix);
  EXPECT_TRUE (
      ha.wait_until ([&] { return ha.states () == expected_sensors (kDefaultReasons); }, deadline_in ()))
      << joined (ha.states ()) << transcripts ();
  EXPECT_EQ (ha.availability_topic (), kStatus);
  EXPECT_TRUE (ha.wait_until ([&] { return ha.latest (kStatus) == "online"; }, deadline_in ()));

  sim ({"set Saturation on"});
  EXPECT_TRUE (ha.wait_until (
      [&] { return ha.states () == expected_sensors (kDefaultReasons, {"Saturation"}); }, deadline_in ()))
      << joined (ha.states ());

  /* A reason goes and one beyond the known codes comes: the plugin declares everything anew. */
  sim ({"remove Temperature", "add Fog 7 on"});
  const std::vector<std::string> now = {"Interference", "Blockage", "Saturation", "Fog"};
  EXPECT_TRUE (ha.wait_until (
      [&] {
        return ha.states () == expected_sensors (now, {"Saturation", "Fog"});
      },
      deadline_in ()))
      << joined (ha.states ());
  {
    /* Home Assistant started now sees the same from what is retained. */
    DiscoveryConsumer later (broker_->port (), kDiscovery, kPrefix);
    EXPECT_EQ (joined (later.states ()), joined (expected_sensors (now, {"Saturation", "Fog"})));
    EXPECT_EQ (later.problems (), "");
  }

  /* Home Assistant's birth message has the config sent again. */
  const int configs = ha.configs ();
  ASSERT_TRUE (ha.publish ("homeassistant/status", "online"));
  EXPECT_TRUE (ha.wait_until ([&] { return ha.configs () > configs; }, deadline_in ()));

  sim ({"drop"});
  /* The components may go a few at a time before the config is cleared. */
  const auto config_cleared = [&] {
    for (auto it = ha.messages ().rbegin (); it != ha.messages ().rend (); ++it)
      if (it->topic.rfind (std::string (kDiscovery) + "/device/", 0) == 0)
        return it->payload.empty ();
    return false;
  };
  EXPECT_TRUE (ha.wait_until ([&] { return ha.sensors ().empty () && config_cleared (); }, deadline_in ()))
      << joined (ha.states ());
  {
    /* Under MQTT 3.1.1 only what the broker held before the subscription comes flagged retained;
     * a clear sent again meanwhile may come live and says nothing of what is retained. */
    DiscoveryConsumer later (broker_->port (), kDiscovery, kPrefix);
    std::string held;
    for (const BrokerMessage &message : later.messages ())
      if (message.retained && message.topic.rfind (std::string (kDiscovery) + "/device/", 0) == 0)
        held += message.topic + " " + message.payload + "\n";
    EXPECT_EQ (held, "") << "the config is cleared, not left retained";
  }
  EXPECT_EQ (ha.problems (), "");
}

/* A run killed leaves its config retained; the next one, with a reason fewer, removes the components
 * that it has no more, which Home Assistant would otherwise keep. */
TEST_F (MqttConsumers, TheNextRunRemovesTheComponentsThatAKilledRunLeft)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  DiscoveryConsumer ha (broker_->port (), kDiscovery, kPrefix);
  ASSERT_TRUE (
      ha.wait_until ([&] { return ha.states () == expected_sensors (kDefaultReasons); }, deadline_in ()))
      << joined (ha.states ()) << transcripts ();
  runner_->signal (SIGKILL);
  (void) runner_->wait_exit (deadline_in ());
  sim ({"remove Temperature", "drop", "take"});

  start_runner ({"--mqtt-discovery", kDiscovery});
  const std::vector<std::string> now = {"Interference", "Blockage", "Saturation"};
  EXPECT_TRUE (ha.wait_until ([&] { return ha.states () == expected_sensors (now); }, deadline_in ()))
      << joined (ha.states ()) << transcripts ();
  EXPECT_EQ (ha.problems (), "");
}

/* A run killed leaves its states retained; the next one, with a reason fewer, says "online" only once
 * it has cleared them and sent every state of its own. */
TEST_F (MqttConsumers, OnlineComesAfterTheLeftoversAreClearedAndEveryStateIsOut)
{
  start_sim ();
  start_runner ({});
  const std::set<std::string> before = settled_retained_topics (broker_->port ());
  ASSERT_FALSE (before.empty ()) << transcripts ();
  runner_->signal (SIGKILL);
  (void) runner_->wait_exit (deadline_in ());
  sim ({"remove Temperature", "drop", "take"});

  MessageLog log (broker_->port (), {std::string (kPrefix) + "/#"});
  start_runner ({});
  ASSERT_TRUE (log.wait_until ([&] { return online_at (log) >= 0; }, deadline_in ())) << transcripts ();
  const std::set<std::string> after = settled_retained_topics (broker_->port ());
  ASSERT_FALSE (after.empty ());
  std::set<std::string> leftovers;
  for (const std::string &topic : before)
    if (after.count (topic) == 0)
      leftovers.insert (topic);
  ASSERT_FALSE (leftovers.empty ()) << "the reason removed had topics of its own";

  std::set<std::string> cleared, sent;
  const int online = online_at (log);
  for (int i = 0; i < online; i++) {
    const BrokerMessage &message = log.messages ()[i];
    if (message.retained)
      continue;
    (message.payload.empty () ? cleared : sent).insert (message.topic);
  }
  EXPECT_EQ (cleared, leftovers) << "cleared before \"online\"";
  for (const std::string &topic : after)
    EXPECT_EQ (sent.count (topic), 1u) << topic << " sent before \"online\"";
}

/* A reason beyond the known codes has the plugin withdraw and declare every event in one turn of the
 * main loop: each topic that stays gets its new state, and is never cleared on the way. */
TEST_F (MqttConsumers, ARebuildInOneTurnReachesTheBrokerAsTheNewStatesOnly)
{
  start_sim ();
  start_runner ({});
  const std::set<std::string> before = settled_retained_topics (broker_->port ());
  ASSERT_FALSE (before.empty ()) << transcripts ();
  MessageLog log (broker_->port (), {std::string (kPrefix) + "/#"});
  const size_t retained = log.messages ().size ();

  sim ({"add Fog 7 on"});
  /* The new event's topics come last; a moment more for anything that would follow them. */
  ASSERT_TRUE (log.wait_until (
      [&] { return retained_topics (broker_->port ()).size () == before.size () + 2; }, deadline_in ()))
      << transcripts ();
  (void) log.wait_until ([] { return false; },
                         Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (300)));

  std::map<std::string, int> messages, clears;
  for (size_t i = retained; i < log.messages ().size (); i++) {
    messages[log.messages ()[i].topic]++;
    if (log.messages ()[i].payload.empty ())
      clears[log.messages ()[i].topic]++;
  }
  for (const std::string &topic : before) {
    SCOPED_TRACE (topic);
    EXPECT_EQ (clears[topic], 0);
    EXPECT_EQ (messages[topic], 1);
  }
}

/* Changes of a declared event are never merged, however fast they come: a subscriber sees each. */
TEST_F (MqttConsumers, EveryChangeOfAnEventIsSentHoweverFastTheyCome)
{
  start_sim ();
  start_runner ({});
  const std::set<std::string> before = settled_retained_topics (broker_->port ());
  MessageLog log (broker_->port (), {std::string (kPrefix) + "/#"});
  auto changes = [&] {
    size_t count = 0;
    for (const BrokerMessage &message : log.messages ())
      count += !message.retained && message.topic != kStatus;
    return count;
  };
  std::vector<std::string> commands;
  for (int i = 0; i < 50; i++)
    commands.insert (commands.end (), {"set Blockage on", "set Blockage off"});
  sim (commands);
  /* The two failure events of the reason, a change each time. */
  EXPECT_TRUE (log.wait_until ([&] { return changes () >= 200; }, deadline_in ()))
      << changes () << " changes\n"
      << transcripts ();
  (void) log.wait_until ([] { return false; },
                         Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (300)));
  EXPECT_EQ (changes (), 200u);
  EXPECT_EQ (retained_topics (broker_->port ()), before);
}

/* A prefix and a reason name that are not ASCII, given on the command line in a UTF-8 locale: the
 * events under the prefix, the reason's name in the discovery config (the topics carry its code). */
TEST_F (MqttConsumers, ANonAsciiPrefixAndReasonNameOnTheCommandLineWork)
{
  const std::vector<std::string> utf8 = {"LC_ALL=C.UTF-8"};
  sim_ = std::make_unique<Child> (
      std::vector<std::string>{radar_sim_path (), "--bus", bus_->address (), "--reasons", "Überhitzung=0:on"},
      utf8);
  ASSERT_TRUE (sim_->out ().find ("owned com.brov.Radar1", deadline_in ())) << transcripts ();
  const std::string prefix = "gerät-7";
  RunnerLaunch launch = runner_on_bus ();
  launch.radar_channel = "1";
  launch.output = "none";
  launch.options = {"--mqtt", "mqtt://127.0.0.1:" + std::to_string (broker_->port ()) + "/" + prefix,
                    "--mqtt-discovery", kDiscovery};
  launch.child.environment = utf8;
  launch.wait_ready = false;
  runner_ = test_support::start_runner (launch);
  MessageLog log (broker_->port (), {prefix + "/#", std::string (kDiscovery) + "/#"});
  auto seen = [&] (const std::string &topic_start, const char *payload_part) {
    for (const BrokerMessage &message : log.messages ())
      if (message.topic.compare (0, topic_start.size (), topic_start) == 0 && !message.payload.empty () &&
          message.payload.find (payload_part) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE (log.wait_until (
      [&] { return seen (prefix + "/onvif-ej/", "\"disruption\"") && seen (kDiscovery, "Überhitzung"); },
      reconnect_deadline ()))
      << transcripts ();
}

} // namespace
