/* corvane-host with the plugin against a real mosquitto broker, as Home Assistant and a subscriber
 * that minds the order of messages see it: the device with a binary sensor per event through the
 * life of the runner, the radar service and Home Assistant (its states, its availability, its entity
 * ids, the removal of what is gone for good); "online" only once a new run's state is all out; a
 * rebuild of the events in one turn as new states only. The checks hold whatever the topics of the
 * events are. */
#include "broker.h"
#include "discovery_consumer.h"
#include "runner_with_simulator.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

using namespace e2e;
using test_support::MosquittoBroker;

namespace {

const char kPrefix[] = "site/device-7";
const char kStatus[] = "site/device-7/status";
const char kDiscovery[] = "homeassistant";
const char kConfigTopic[] = "homeassistant/device/corvane-site__device-7/config";
const RemovalRules kBothRules[2] = {RemovalRules::OLDER, RemovalRules::NEWEST};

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
 * named in on; all of them as shown, when given ("unavailable"). */
std::map<std::string, std::string> expected_sensors (const std::vector<std::string> &reasons,
                                                     const std::set<std::string> &on = {},
                                                     const char *shown = nullptr)
{
  std::map<std::string, std::string> sensors;
  for (const std::string &reason : reasons) {
    const char *state = shown != nullptr ? shown : on.count (reason) ? "on" : "off";
    sensors["Radar failure channel 1 " + reason] = state;
    sensors["Radar failure channel Any " + reason] = state;
    if (reason == "Saturation")
      sensors["Global scene change Source 0"] = state;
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

/* The unique ids that Home Assistant's registry holds, and those of the entities it has now. */
std::set<std::string> registered (const EntityRegistry &registry)
{
  std::set<std::string> unique_ids;
  for (const auto &[unique_id, entity_id] : registry.entity_ids)
    unique_ids.insert (unique_id);
  return unique_ids;
}

std::set<std::string> current (const DiscoveryConsumer &ha)
{
  std::set<std::string> unique_ids;
  for (const auto &[id, sensor] : ha.sensors ())
    unique_ids.insert (sensor.unique_id);
  return unique_ids;
}

/* Home Assistant of each removal rule has removed what went: it has what is offered, the registry
 * no more, and shows expected, without a template error. */
void expect_only_what_is_offered (const std::vector<std::unique_ptr<DiscoveryConsumer>> &back,
                                  const EntityRegistry (&registries)[2],
                                  const std::map<std::string, std::string> &expected)
{
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE (i == 0 ? "older" : "newest");
    EXPECT_TRUE (back[i]->wait_until ([&] { return registered (registries[i]) == current (*back[i]); },
                                      deadline_in ()))
        << registered (registries[i]).size () << " registered, " << current (*back[i]).size () << " offered";
    EXPECT_TRUE (back[i]->wait_until ([&] { return back[i]->states () == expected; }, deadline_in ()))
        << joined (back[i]->states ());
    EXPECT_EQ (back[i]->problems (), "");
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

  /* corvane-host as a command of the user's: no plugin, no output. */
  std::unique_ptr<Child> start_command (const std::string &url, const std::vector<std::string> &options)
  {
    RunnerLaunch launch = plugin_runner ();
    launch.plugin.clear ();
    launch.output = "none";
    launch.wait_ready = false;
    launch.options = {"--mqtt", url};
    launch.options.insert (launch.options.end (), options.begin (), options.end ());
    return test_support::start_runner (launch);
  }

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

  /* The runner with discovery, seen once by Home Assistant of each removal rule; the registries
   * keep what they saw. */
  void start_seen_by_both (EntityRegistry (&registries)[2])
  {
    start_sim ();
    start_runner ({"--mqtt-discovery", kDiscovery});
    for (int i = 0; i < 2; i++) {
      DiscoveryConsumer ha (broker_->port (), kDiscovery, {kPrefix}, kBothRules[i], registries[i]);
      ASSERT_TRUE (
          ha.wait_until ([&] { return ha.states () == expected_sensors (kDefaultReasons); }, deadline_in ()))
          << joined (ha.states ()) << transcripts ();
    }
  }

  /* Temperature goes for good and Fog comes: the config gives Temperature's components as removed. */
  void replace_temperature_by_fog ()
  {
    MessageLog configs (broker_->port (), {kConfigTopic});
    sim ({"remove Temperature", "add Fog 7 on"});
    ASSERT_TRUE (configs.wait_until (
        [&] {
          return configs.latest (kConfigTopic).find ("{\"platform\":\"binary_sensor\"}") != std::string::npos;
        },
        deadline_in ()))
        << "the reason's components given as removed" << transcripts ();
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

/* The life of the device: changes, a reason removed and one added, the service lost and back, Home
 * Assistant restarted and the runner restarted. Home Assistant of both removal rules keeps the device
 * and every entity that still exists with its entity id throughout, shows each one unavailable
 * exactly while its event is not declared or the runner is offline, and logs no template error. */
TEST_F (MqttConsumers, TheDeviceAndItsEntityIdsLiveThroughServiceLossAndRestarts)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  EntityRegistry older_registry, newest_registry;
  DiscoveryConsumer older (broker_->port (), kDiscovery, {kPrefix}, RemovalRules::OLDER, older_registry);
  auto newest = std::make_unique<DiscoveryConsumer> (
      broker_->port (), kDiscovery, std::vector<std::string>{kPrefix}, RemovalRules::NEWEST, newest_registry);
  auto both_show = [&] (const std::map<std::string, std::string> &expected) {
    const bool shown = older.wait_until ([&] { return older.states () == expected; }, deadline_in ()) &&
                       newest->wait_until ([&] { return newest->states () == expected; }, deadline_in ());
    return shown ? testing::AssertionSuccess ()
                 : testing::AssertionFailure () << "older:\n"
                                                << joined (older.states ()) << "newest:\n"
                                                << joined (newest->states ()) << transcripts ();
  };
  EXPECT_TRUE (both_show (expected_sensors (kDefaultReasons)));
  const std::map<std::string, std::string> ids = newest->entity_ids ();
  EXPECT_EQ (older.entity_ids (), ids);
  for (const auto &[name, id] : ids)
    EXPECT_EQ (id.rfind ("binary_sensor.site_device_7_", 0), 0u) << name << ": " << id;
  for (const auto &[id, sensor] : newest->sensors ()) {
    SCOPED_TRACE (sensor.name);
    EXPECT_EQ (sensor.qos, 1) << "subscribed with the runner's QoS";
    EXPECT_EQ (sensor.device_class, sensor.name.rfind ("Radar failure", 0) == 0 ? "problem" : "");
  }
  /* Only the entity ids of the entities that remain, as they were. */
  auto ids_kept = [&] (const DiscoveryConsumer &ha) {
    for (const auto &[name, id] : ha.entity_ids ())
      if (ids.count (name) > 0 && ids.at (name) != id)
        return testing::AssertionFailure () << name << " is now " << id << ", was " << ids.at (name);
    return testing::AssertionSuccess ();
  };

  sim ({"set Saturation on"});
  EXPECT_TRUE (both_show (expected_sensors (kDefaultReasons, {"Saturation"})));

  /* A reason goes for good and one beyond the known codes comes: the plugin declares anew. */
  sim ({"remove Temperature", "add Fog 7 on"});
  const std::vector<std::string> now = {"Interference", "Blockage", "Saturation", "Fog"};
  EXPECT_TRUE (both_show (expected_sensors (now, {"Saturation", "Fog"})));
  EXPECT_TRUE (ids_kept (older));
  EXPECT_TRUE (ids_kept (*newest));

  /* The service goes: the device stays, its entities unavailable; it comes back as it was. */
  sim ({"drop"});
  EXPECT_TRUE (both_show (expected_sensors (now, {}, "unavailable")));
  sim ({"take"});
  EXPECT_TRUE (both_show (expected_sensors (now, {"Saturation", "Fog"})));
  EXPECT_TRUE (ids_kept (older));

  /* Home Assistant restarts: the same from what is retained, with the registry it keeps. */
  newest.reset ();
  newest = std::make_unique<DiscoveryConsumer> (
      broker_->port (), kDiscovery, std::vector<std::string>{kPrefix}, RemovalRules::NEWEST, newest_registry);
  EXPECT_TRUE (both_show (expected_sensors (now, {"Saturation", "Fog"})));
  EXPECT_TRUE (ids_kept (*newest));
  /* Its birth message has the config sent again. */
  const int configs = newest->configs ();
  ASSERT_TRUE (newest->publish ("homeassistant/status", "online"));
  EXPECT_TRUE (newest->wait_until ([&] { return newest->configs () > configs; }, deadline_in ()));

  /* The runner stops: offline, the device kept; its next run brings the entities back. */
  runner_->signal (SIGTERM);
  EXPECT_EQ (runner_->wait_exit (deadline_in ()), std::optional<int> (0)) << transcripts ();
  EXPECT_TRUE (both_show (expected_sensors (now, {}, "unavailable")));
  EXPECT_TRUE (newest->wait_until ([&] { return newest->latest (kStatus) == "offline"; }, deadline_in ()));
  /* The next run starts before the service: online, the device kept, its entities unavailable. */
  sim ({"drop"});
  start_runner ({"--mqtt-discovery", kDiscovery});
  EXPECT_TRUE (newest->wait_until ([&] { return newest->latest (kStatus) == "online"; }, deadline_in ()));
  EXPECT_TRUE (both_show (expected_sensors (now, {}, "unavailable")));
  sim ({"take"});
  EXPECT_TRUE (both_show (expected_sensors (now, {"Saturation", "Fog"})));
  EXPECT_TRUE (ids_kept (older));
  EXPECT_TRUE (ids_kept (*newest));
  EXPECT_EQ (older.problems (), "");
  EXPECT_EQ (newest->problems (), "");
}

/* A reason goes for good while Home Assistant is away, and the runner restarts meanwhile: Home
 * Assistant, back, would keep its entities forever (it drops only components it saw since it
 * started); once it says it started, the runner has it remove them, under both removal rules. */
TEST_F (MqttConsumers, AReasonRemovedWhileHomeAssistantWasAwayIsRemovedWhenItComesBack)
{
  EntityRegistry registries[2];
  ASSERT_NO_FATAL_FAILURE (start_seen_by_both (registries));
  /* Away: the reason goes, the runner restarts. */
  ASSERT_NO_FATAL_FAILURE (replace_temperature_by_fog ());
  runner_->signal (SIGTERM);
  ASSERT_EQ (runner_->wait_exit (deadline_in ()), std::optional<int> (0)) << transcripts ();
  {
    MessageLog status (broker_->port (), {kStatus});
    start_runner ({"--mqtt-discovery", kDiscovery});
    ASSERT_TRUE (status.wait_until ([&] { return status.latest (kStatus) == "online"; }, deadline_in ()));
  }
  const std::vector<std::string> now = {"Interference", "Blockage", "Saturation", "Fog"};

  std::vector<std::unique_ptr<DiscoveryConsumer>> back;
  for (int i = 0; i < 2; i++)
    back.push_back (std::make_unique<DiscoveryConsumer> (
        broker_->port (), kDiscovery, std::vector<std::string>{kPrefix}, kBothRules[i], registries[i]));
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE (back[i]->wait_until ([&] { return back[i]->states () == expected_sensors (now, {"Fog"}); },
                                      deadline_in ()))
        << joined (back[i]->states ()) << transcripts ();
    EXPECT_EQ (registered (registries[i]).size (), current (*back[i]).size () + 2)
        << "the reason's two entities, kept as they were";
  }
  ASSERT_TRUE (back[0]->publish ("homeassistant/status", "online"));
  expect_only_what_is_offered (back, registries, expected_sensors (now, {"Fog"}));
  /* Forgotten once removed there: a later start of Home Assistant sees them no more. */
  const int configs = back[1]->configs ();
  ASSERT_TRUE (back[1]->publish ("homeassistant/status", "online"));
  EXPECT_TRUE (back[1]->wait_until ([&] { return back[1]->configs () == configs + 1; }, deadline_in ()));
  EXPECT_EQ (registered (registries[1]), current (*back[1]));
}

/* Home Assistant, away while a reason went, starts again while the radar service is away too: what
 * its start asks for is done once the service is back, and the reason's entities go there. */
TEST_F (MqttConsumers, HomeAssistantsStartWhileTheServiceIsAwayRemovesWhatWentOnceItIsBack)
{
  EntityRegistry registries[2];
  ASSERT_NO_FATAL_FAILURE (start_seen_by_both (registries));
  ASSERT_NO_FATAL_FAILURE (replace_temperature_by_fog ());
  sim ({"drop"});
  const std::vector<std::string> now = {"Interference", "Blockage", "Saturation", "Fog"};
  std::vector<std::unique_ptr<DiscoveryConsumer>> back;
  for (int i = 0; i < 2; i++) {
    back.push_back (std::make_unique<DiscoveryConsumer> (
        broker_->port (), kDiscovery, std::vector<std::string>{kPrefix}, kBothRules[i], registries[i]));
    ASSERT_TRUE (back[i]->wait_until (
        [&] { return back[i]->states () == expected_sensors (now, {}, "unavailable"); }, deadline_in ()))
        << joined (back[i]->states ()) << transcripts ();
  }
  /* Its start, heard while nothing is declared: the config is given again as it stands. */
  const int configs = back[1]->configs ();
  ASSERT_TRUE (back[0]->publish ("homeassistant/status", "online"));
  ASSERT_TRUE (back[1]->wait_until ([&] { return back[1]->configs () > configs; }, deadline_in ()))
      << transcripts ();
  sim ({"take"});
  expect_only_what_is_offered (back, registries, expected_sensors (now, {"Fog"}));
}

/* A broker that restarts without what it retained while the radar service is away gets the config
 * again at once: Home Assistant keeps the device, and the next run, which reads it back, removes a
 * reason gone meanwhile. */
TEST_F (MqttConsumers, ABrokerRestartedWhileTheServiceIsAwayGetsTheConfigAgain)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  EntityRegistry registries[2];
  for (int i = 0; i < 2; i++) {
    DiscoveryConsumer ha (broker_->port (), kDiscovery, {kPrefix}, kBothRules[i], registries[i]);
    ASSERT_TRUE (
        ha.wait_until ([&] { return ha.states () == expected_sensors (kDefaultReasons); }, deadline_in ()))
        << joined (ha.states ()) << transcripts ();
    if (i == 1) {
      sim ({"drop"});
      ASSERT_TRUE (ha.wait_until (
          [&] { return ha.states () == expected_sensors (kDefaultReasons, {}, "unavailable"); },
          deadline_in ()))
          << joined (ha.states ()) << transcripts ();
    }
  }
  broker_->kill ();
  broker_->start ();
  const std::string config_topic = kConfigTopic;
  {
    MessageLog configs (broker_->port (), {config_topic});
    ASSERT_TRUE (
        configs.wait_until ([&] { return !configs.latest (config_topic).empty (); }, reconnect_deadline ()))
        << "the config is back on the broker" << transcripts ();
  }
  /* Home Assistant, connected again, has the device; the runner restarts, the reason goes. */
  std::vector<std::unique_ptr<DiscoveryConsumer>> back;
  for (int i = 0; i < 2; i++) {
    back.push_back (std::make_unique<DiscoveryConsumer> (
        broker_->port (), kDiscovery, std::vector<std::string>{kPrefix}, kBothRules[i], registries[i]));
    ASSERT_EQ (current (*back[i]), registered (registries[i]));
  }
  runner_->signal (SIGTERM);
  ASSERT_EQ (runner_->wait_exit (deadline_in ()), std::optional<int> (0)) << transcripts ();
  sim ({"take", "remove Temperature"});
  start_runner ({"--mqtt-discovery", kDiscovery});
  const std::vector<std::string> now = {"Interference", "Blockage", "Saturation"};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE (i == 0 ? "older" : "newest");
    EXPECT_TRUE (
        back[i]->wait_until ([&] { return back[i]->states () == expected_sensors (now); }, deadline_in ()))
        << joined (back[i]->states ()) << transcripts ();
    EXPECT_EQ (registered (registries[i]), current (*back[i]));
    EXPECT_EQ (back[i]->problems (), "");
  }
}

/* Two runners whose prefixes slug alike: their entities get distinct ids, each the one its config
 * asks for, so that which device Home Assistant hears of first chooses nothing. */
TEST_F (MqttConsumers, DevicesWhosePrefixesSlugAlikeGetDistinctEntityIds)
{
  start_sim ();
  EntityRegistry registry;
  DiscoveryConsumer ha (broker_->port (), kDiscovery, {"a/b", "a_b"}, RemovalRules::NEWEST, registry, 2);
  std::vector<std::unique_ptr<Child>> runners;
  for (const char *prefix : {"a/b", "a_b"}) {
    RunnerLaunch launch = runner_on_bus ();
    launch.radar_channel = "1";
    launch.output = "none";
    launch.options = {"--mqtt", "mqtt://127.0.0.1:" + std::to_string (broker_->port ()) + "/" + prefix,
                      "--mqtt-discovery", kDiscovery};
    runners.push_back (test_support::start_runner (launch));
  }
  const size_t sensors = 2 * expected_sensors (kDefaultReasons).size ();
  ASSERT_TRUE (ha.wait_until ([&] { return ha.sensors ().size () == sensors; }, reconnect_deadline ()))
      << ha.sensors ().size () << "\n"
      << transcripts ();
  std::set<std::string> distinct;
  for (const auto &[id, sensor] : ha.sensors ()) {
    const std::string &entity_id = registry.entity_ids.at (sensor.unique_id);
    distinct.insert (entity_id);
    EXPECT_EQ (entity_id, sensor.wanted_entity_id) << "not the next free one of a slug";
    EXPECT_EQ (entity_id.rfind ("binary_sensor.a_b_", 0), 0u) << entity_id;
  }
  EXPECT_EQ (distinct.size (), sensors);
  EXPECT_EQ (ha.problems (), "");
  for (auto &runner : runners)
    (void) runner->terminate ();
}

/* Removing the device is the user's act: with the runner stopped, --mqtt-discovery-remove clears the
 * config, and Home Assistant removes the device and its entities. It is refused while the runner
 * runs (it would send the config again), without the discovery prefix, and fails with no broker. */
TEST_F (MqttConsumers, TheRemovalCommandRemovesTheDeviceForGood)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  EntityRegistry registry;
  DiscoveryConsumer ha (broker_->port (), kDiscovery, {kPrefix}, RemovalRules::NEWEST, registry);
  ASSERT_TRUE (
      ha.wait_until ([&] { return ha.states () == expected_sensors (kDefaultReasons); }, deadline_in ()))
      << joined (ha.states ()) << transcripts ();
  ASSERT_TRUE (ha.wait_until ([&] { return ha.latest (kStatus) == "online"; }, deadline_in ()));

  auto remove = [&] (const std::string &url, const std::vector<std::string> &options) {
    return start_command (url, options);
  };
  auto exit_code = [] (const std::unique_ptr<Child> &child, Clock::time_point deadline) {
    const std::optional<int> status = child->wait_exit (deadline);
    return status.has_value () ? test_support::exit_code_of (*status) : -1;
  };
  const std::vector<std::string> removal_options = {"--mqtt-discovery", kDiscovery,
                                                    "--mqtt-discovery-remove"};
  const std::string config_topic = kConfigTopic;

  /* While the runner runs: refused, its session and the device left as they are. */
  std::unique_ptr<Child> running = remove (url (), removal_options);
  EXPECT_EQ (exit_code (running, deadline_in ()), 1);
  const std::optional<std::string> refusal = running->err ().find ("the runner is running", deadline_in ());
  ASSERT_TRUE (refusal) << transcripts ();
  EXPECT_NE (refusal->find ("stale: start the runner and stop it once"), std::string::npos)
      << "how to mend an online that no runner stands behind: " << *refusal;
  {
    MessageLog retained (broker_->port (), {config_topic});
    EXPECT_FALSE (retained.latest (config_topic).empty ()) << "the config is left";
  }
  EXPECT_EQ (ha.states (), expected_sensors (kDefaultReasons));
  EXPECT_EQ (broker_->log ().transcript ().find ("already connected, closing old connection"),
             std::string::npos)
      << "the runner's session is kept" << transcripts ();

  runner_->signal (SIGTERM);
  ASSERT_EQ (runner_->wait_exit (deadline_in ()), std::optional<int> (0)) << transcripts ();

  std::unique_ptr<Child> refused = remove (url (), {"--mqtt-discovery-remove"});
  EXPECT_EQ (exit_code (refused, deadline_in ()), 2);
  EXPECT_TRUE (
      refused->err ().find ("--mqtt-discovery-remove needs --mqtt and --mqtt-discovery", deadline_in ()));

  /* No broker: the device is not removed, and the command says so. */
  std::unique_ptr<Child> nowhere = remove (
      "mqtt://127.0.0.1:" + std::to_string (test_support::free_port ()) + "/" + kPrefix, removal_options);
  EXPECT_EQ (exit_code (nowhere, reconnect_deadline ()), 1);
  EXPECT_TRUE (nowhere->err ().find ("is not cleared: no broker acknowledged it", deadline_in ()));

  std::unique_ptr<Child> removal = remove (url (), removal_options);
  EXPECT_EQ (exit_code (removal, deadline_in ()), 0);
  EXPECT_TRUE (removal->err ().find ("cleared " + config_topic + " on 127.0.0.1:", deadline_in ()));
  EXPECT_TRUE (ha.wait_until ([&] { return ha.sensors ().empty (); }, deadline_in ()))
      << joined (ha.states ());
  EXPECT_TRUE (registry.entity_ids.empty ()) << "the entities are gone from the registry";
  {
    DiscoveryConsumer later (broker_->port (), kDiscovery, {kPrefix}, RemovalRules::NEWEST, registry);
    EXPECT_EQ (later.configs (), 0) << "nothing left retained";
  }
  EXPECT_EQ (ha.problems (), "");
}

/* The bytes that wait to be read on the established TCP connections to port on 127.0.0.1. */
size_t unread_bytes_to (int port)
{
  std::ifstream table ("/proc/net/tcp");
  char local[32];
  g_snprintf (local, sizeof local, "0100007F:%04X", port);
  std::string line;
  size_t unread = 0;
  while (std::getline (table, line)) {
    std::istringstream fields (line);
    std::string slot, address, remote, state, queues;
    if (fields >> slot >> address >> remote >> state >> queues && address == local && state == "01")
      unread += std::stoul (queues.substr (queues.find (':') + 1), nullptr, 16);
  }
  return unread;
}

/* The removal command ended uncleanly beside a running runner (killed, crashed, its connection
 * dropped) says nothing on the runner's status: a paused broker holds its CONNECT unread while it is
 * killed, and reads it, then the connection's end, once resumed. */
TEST_F (MqttConsumers, TheRemovalCommandKilledLeavesTheRunnersStatusAsItIs)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  {
    MessageLog status (broker_->port (), {kStatus});
    ASSERT_TRUE (status.wait_until ([&] { return status.latest (kStatus) == "online"; }, deadline_in ()))
        << transcripts ();
  }

  broker_->pause ();
  std::unique_ptr<Child> removal =
      start_command (url (), {"--mqtt-discovery", kDiscovery, "--mqtt-discovery-remove"});
  const auto deadline = deadline_in ();
  while (unread_bytes_to (broker_->port ()) == 0 && Clock::now () < deadline)
    g_usleep (10000);
  ASSERT_NE (unread_bytes_to (broker_->port ()), 0u) << "the command's CONNECT waits with the broker";
  removal->signal (SIGKILL);
  ASSERT_TRUE (removal->wait_exit (deadline_in ()));
  broker_->resume ();
  ASSERT_TRUE (broker_->log ().find ("closed its connection", deadline_in ()))
      << "the broker took the command's connection and saw it go" << transcripts ();

  MessageLog status (broker_->port (), {kStatus});
  EXPECT_EQ (status.latest (kStatus), "online") << transcripts ();
  EXPECT_EQ (broker_->log ().transcript ().find ("already connected, closing old connection"),
             std::string::npos)
      << "the runner's session is kept" << transcripts ();
}

/* A run killed leaves its config retained; the next one, with a reason fewer, removes the components
 * that it has no more, which Home Assistant would otherwise keep. */
TEST_F (MqttConsumers, TheNextRunRemovesTheComponentsThatAKilledRunLeft)
{
  start_sim ();
  start_runner ({"--mqtt-discovery", kDiscovery});
  EntityRegistry registry;
  DiscoveryConsumer ha (broker_->port (), kDiscovery, {kPrefix}, RemovalRules::OLDER, registry);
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
