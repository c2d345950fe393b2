/* corvane-host with the plugin and the MQTT sink against a real mosquitto broker on loopback: what a
 * subscriber, and an ONVIF consumer that knows only ONVIF's mapping, see of the radar service's
 * events, across changes, service and broker outages, runner deaths, TLS, passwords and client
 * certificates, the filter and the quality of service. */
#include "broker.h"
#include "mqtt_subscriber.h"
#include "onvif_reader.h"
#include "records.h"
#include "runner_with_simulator.h"
#include "timeouts.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

using namespace e2e;
using test_support::BrokerOptions;
using test_support::ConsumerOptions;
using test_support::MosquittoBroker;
using test_support::MqttConsumer;
using test_support::OnvifEvent;

namespace {

/* Reconnection waits out the runner's back-off, which grows up to seconds. */
Clock::time_point reconnect_deadline ()
{
  return Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (20000));
}

/* One level: ONVIF's consumers subscribe to +/onvif-ej/#. */
const char kPrefix[] = "device-7";
const char kStatus[] = "device-7/status";
/* The LocalTopics of the plugin's events, as an ONVIF consumer reads them. */
const char kFailure[] = "Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure";
const char kTampering[] = "RadarSource/tnsbrov:Tampering";
const char kScene[] = "VideoSource/GlobalSceneChange/AnalyticsService";

struct Reason {
  std::string name;
  int code;
  bool state;
};

const std::vector<Reason> kDefaultReasons = {
    {"Interference", 0, false}, {"Blockage", 1, false}, {"Temperature", 2, false}, {"Saturation", 3, false}};

const char *truth (bool state) { return state ? "true" : "false"; }

/* What an ONVIF consumer holds for the plugin on radar channel 1, where () to state (): every
 * property's retained state. The failure events' topics carry the reason code after the channel;
 * the tampering notice is retained nowhere. */
std::map<std::string, std::string> onvif_expected (const std::vector<Reason> &reasons)
{
  std::map<std::string, std::string> state;
  for (const Reason &reason : reasons) {
    const std::string code = std::to_string (reason.code);
    const std::string data = " | reason=" + code + " disruption=" + truth (reason.state);
    state[std::string (kFailure) + " &1/" + code] = "channel=1" + data;
    state[std::string (kFailure) + " &-1/" + code] = "channel=-1" + data;
    if (reason.name == "Saturation")
      state[std::string (kScene) + " &0"] = std::string ("Source=0 | State=") + truth (reason.state);
  }
  return state;
}

/* The same as a subscriber to the prefix sees it: topics in full, and the status. */
std::map<std::string, std::string> expected_state (const std::vector<Reason> &reasons)
{
  std::map<std::string, std::string> state;
  for (const auto &[local, payload] : onvif_expected (reasons)) {
    std::string where = local;
    where.replace (where.find (" &"), 2, "/&");
    state[std::string (kPrefix) + "/onvif-ej/" + where] = payload;
  }
  state[kStatus] = "online";
  return state;
}

std::vector<Reason> with_state (std::vector<Reason> reasons, const std::string &name, bool state)
{
  for (Reason &reason : reasons)
    if (reason.name == name)
      reason.state = state;
  return reasons;
}

std::string joined (const std::map<std::string, std::string> &state)
{
  std::string text;
  for (const auto &[topic, payload] : state)
    text += "  " + topic + " = " + payload + "\n";
  return text;
}

class MqttBridge : public RunnerWithSimulator {
protected:
  /* The runner goes before the broker, as it would in use. */
  ~MqttBridge () override
  {
    runner_.reset ();
    sim_.reset ();
  }

  void start_broker (BrokerOptions options = {}) { broker_ = std::make_unique<MosquittoBroker> (options); }

  std::string url (const char *scheme = "mqtt", const std::string &user = "") const
  {
    return std::string (scheme) + "://" + (user.empty () ? "" : user + "@") +
           "127.0.0.1:" + std::to_string (broker_->port ()) + "/" + kPrefix;
  }

  /* The runner writes a loop turn's records once the turn is over, and the plugin's start-up
   * subscribes to the service's signal in the turn that declares: once the runner's output shows
   * every declaration, a signal sent now is followed. (Its broker states go out as they are made,
   * and may come before the subscription.) */
  void wait_until_declared (size_t declarations)
  {
    const auto deadline = deadline_in ();
    for (size_t seen = 0; seen < declarations;) {
      auto line = runner_->out ().next (deadline);
      ASSERT_TRUE (line) << transcripts ();
      auto record = test_support::parse_record (*line);
      seen += record.has_value () && record->event == "declare";
    }
  }

  /* The runner with the plugin and the broker; waits until it says it is connected. */
  void start_runner (std::vector<std::string> options = {}, const std::vector<std::string> &environment = {},
                     bool expect_connected = true)
  {
    if (options.empty ())
      options = {"--mqtt", url ()};
    std::vector<std::string> argv{E2E_CORVANE_HOST,  "--plugin", E2E_PLUGIN, "--bus", bus_->address (),
                                  "--radar-channel", "1",        "--format", "json"};
    argv.insert (argv.end (), options.begin (), options.end ());
    runner_ = std::make_unique<Child> (argv, environment);
    ASSERT_TRUE (runner_->err ().find ("corvane-host: ready", deadline_in ())) << transcripts ();
    if (expect_connected) {
      ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
          << transcripts ();
    }
  }

  std::unique_ptr<MqttConsumer> subscribe (ConsumerOptions options = {})
  {
    return std::make_unique<MqttConsumer> (broker_->port (), kPrefix, options);
  }

  /* A fresh subscriber, once the state it gets is the expected one (or the watchdog strikes). */
  /* A watcher that stays subscribed, once it holds the state of the four default reasons. */
  bool sees_the_default_state (MqttConsumer &watcher)
  {
    return watcher.wait_until ([&] { return watcher.rendered () == expected_state (kDefaultReasons); },
                               deadline_in ());
  }

  void expect_new_subscriber_sees (const std::map<std::string, std::string> &expected,
                                   ConsumerOptions options = {})
  {
    auto deadline = deadline_in ();
    std::map<std::string, std::string> seen;
    for (;;) {
      seen = subscribe (options)->rendered ();
      if (seen == expected || Clock::now () >= deadline)
        break;
      (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (50));
    }
    EXPECT_EQ (joined (seen), joined (expected)) << transcripts ();
  }

  std::string transcripts () const
  {
    std::string text = children_transcripts (false);
    if (broker_ != nullptr && broker_->running ())
      text += broker_->log ().transcript ();
    return text;
  }

  /* Runner log lines so far that contain text. */
  int log_lines_with (const std::string &text)
  {
    int count = 0;
    std::string all = runner_->err ().transcript ();
    for (size_t at = all.find (text); at != std::string::npos; at = all.find (text, at + 1))
      count++;
    return count;
  }

  /* A consumer of every runner's ONVIF events: +/onvif-ej/#. */
  std::unique_ptr<MqttConsumer> onvif_subscribe (ConsumerOptions options = {})
  {
    return std::make_unique<MqttConsumer> (broker_->port (), "",
                                           test_support::onvif_consumer_options (options));
  }

  /* Waits until the ONVIF consumer holds exactly the expected events (where () to state ()), every
   * message it holds readable. */
  static bool holds (MqttConsumer &consumer, const std::map<std::string, std::string> &expected)
  {
    return consumer.wait_until (
        [&] {
          std::vector<std::string> refused;
          return test_support::onvif_states (consumer, refused) == expected && refused.empty ();
        },
        deadline_in ());
  }

  static std::string onvif_joined (const MqttConsumer &consumer)
  {
    std::vector<std::string> refused;
    std::string text = joined (test_support::onvif_states (consumer, refused));
    for (const std::string &line : refused)
      text += "  refused: " + line + "\n";
    return text;
  }

  /* What the consumer holds, each message readable. */
  static std::map<std::string, OnvifEvent> onvif_events (const MqttConsumer &consumer)
  {
    std::vector<std::string> refused;
    auto events = test_support::onvif_events (consumer, refused);
    EXPECT_EQ (refused, std::vector<std::string> ());
    return events;
  }

  /* The tampering notices of channel 1 that the consumer got, in order, as state (); none of them
   * retained. */
  static std::vector<std::string> tampering_notices (const MqttConsumer &consumer)
  {
    std::vector<std::string> notices;
    for (const auto &message : consumer.messages ()) {
      if (message.topic != std::string (kPrefix) + "/onvif-ej/" + kTampering + "/&1")
        continue;
      std::string why;
      auto event = test_support::onvif_read (message.topic, message.payload, why);
      EXPECT_TRUE (event.has_value ()) << why;
      EXPECT_FALSE (message.retained);
      if (event.has_value ())
        notices.push_back (event->state ());
    }
    return notices;
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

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

/* What libmosquitto held when the connection went is sent again on the next one, and acknowledged
 * there: those acknowledgements stand for messages of the earlier connection, and must neither
 * confirm anything of the new one nor cut short the stop's wait. */
TEST_F (MqttBridge, WhatWasHeldWhenTheBrokerDiedIsSentAgainAndTheStateIsExactAfterTheReconnection)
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

/* Thousands of events declared at once, more than go out while little is held: their states go in
 * turn as the broker takes what is held, each asked of the event library anew, and "online" only
 * after the last of them. */
TEST_F (MqttBridge, ThousandsOfStatesDeclaredAtOnceGoInTurnAndOnlineComesAfterTheLast)
{
  /* A broker that drops nothing for a subscriber slower than the runner. */
  BrokerOptions options;
  options.unbounded_queues = true;
  start_broker (options);
  std::vector<Reason> reasons;
  std::string served;
  for (int code = 0; code < 3000; code++) {
    reasons.push_back ({"R" + std::to_string (code), code, code % 7 == 0});
    served += (code > 0 ? "," : "") + reasons.back ().name + "=" + std::to_string (code) +
              (code % 7 == 0 ? ":on" : "");
  }
  start_sim (served);
  auto watcher = subscribe ();
  start_runner ({"--mqtt", url (), "--output", "none"});
  ASSERT_TRUE (watcher->wait_until (
      [&] { return watcher->topics ().count (kStatus) != 0 && watcher->topics ().at (kStatus) == "online"; },
      /* Thousands of messages, also under a sanitizer or an emulator. */
      Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (20000))))
      << watcher->topics ().size () << " topics\n"
      << transcripts ();
  const auto seen = watcher->rendered ();
  const auto expected = expected_state (reasons);
  EXPECT_EQ (seen.size (), expected.size ());
  EXPECT_TRUE (seen == expected) << "not every state before \"online\"";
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
  Child other ({E2E_CORVANE_HOST, "--plugin", E2E_PLUGIN, "--bus", bus_->address (), "--radar-channel", "1",
                "--output", "none", "--mqtt",
                "mqtt://127.0.0.1:" + std::to_string (broker_->port ()) + "/site/device-8"});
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

/* A password from a file or the environment over TLS with the broker's CA. */
class MqttSecured : public MqttBridge {
protected:
  void SetUp () override
  {
    MqttBridge::SetUp ();
    start_broker ({true, false, "device7", "s3cret pass"});
    password_file_ = broker_->dir () + "/runner-password";
    std::ofstream (password_file_) << "s3cret pass\n";
    password_file_of_lines_ = broker_->dir () + "/runner-password-lines";
    std::ofstream (password_file_of_lines_) << "s3cret pass\r\n\n# the first line is the password\n";
    start_sim ();
  }

  ConsumerOptions consumer () const
  {
    ConsumerOptions options;
    options.ca_file = broker_->ca_file ();
    options.user = "device7";
    options.password = "s3cret pass";
    return options;
  }

  /* Waits until the broker has seen at least count connection attempts. */
  void expect_attempts (int count)
  {
    for (int seen = 0; seen < count; seen++)
      ASSERT_TRUE (broker_->log ().find ("New connection from 127.0.0.1", reconnect_deadline ()))
          << transcripts ();
  }

  std::string password_file_;
  std::string password_file_of_lines_;
};

TEST_F (MqttSecured, ConnectsWithTheCaAndAPasswordFromAFileOrTheEnvironment)
{
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"password file", {"--mqtt-password-file", password_file_}, {}},
      {"password file of more lines", {"--mqtt-password-file", password_file_of_lines_}, {}},
      {"environment", {}, {"CORVANE_MQTT_PASSWORD=s3cret pass"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    std::vector<std::string> options = {"--mqtt", url ("mqtts", "device7"), "--mqtt-ca", broker_->ca_file ()};
    options.insert (options.end (), c.options.begin (), c.options.end ());
    start_runner (options, c.environment);
    expect_new_subscriber_sees (expected_state (kDefaultReasons), consumer ());
    EXPECT_EQ (runner_->err ().transcript ().find ("s3cret"), std::string::npos)
        << "the password in a log line";
    runner_->signal (SIGTERM);
    (void) runner_->wait_exit (deadline_in ());
  }
}

TEST_F (MqttSecured, AWrongPasswordOrCaIsOneLineAndRetriesWithoutACrash)
{
  std::ofstream (broker_->dir () + "/wrong-password") << "guess\n";
  struct Case {
    const char *what;
    std::vector<std::string> options;
    const char *line;
  };
  const Case cases[] = {
      {"wrong password",
       {"--mqtt", url ("mqtts", "device7"), "--mqtt-ca", broker_->ca_file (), "--mqtt-password-file",
        broker_->dir () + "/wrong-password"},
       "the broker refused the connection"},
      {"wrong CA",
       {"--mqtt", url ("mqtts", "device7"), "--mqtt-ca", broker_->other_ca_file (), "--mqtt-password-file",
        password_file_},
       "certificate verify failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    start_runner (c.options, {}, false);
    expect_attempts (3);
    EXPECT_EQ (log_lines_with ("mqtt: cannot connect to 127.0.0.1:"), 1) << transcripts ();
    EXPECT_EQ (log_lines_with (c.line), 1) << transcripts ();
    /* The library's sentence is a clause of our line. */
    EXPECT_EQ (log_lines_with (".; "), 0) << transcripts ();
    /* Still running and still stopping cleanly. */
    runner_->signal (SIGTERM);
    auto status = runner_->wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
  }
}

/* A broker that asks for a client certificate of its CA: refused without one, one line and retries;
 * with the one configured, the runner publishes as ever. */
TEST_F (MqttBridge, AClientCertificateIsShownToTheBrokerThatAsksForIt)
{
  BrokerOptions options;
  options.tls = true;
  options.client_certificates = true;
  start_broker (options);
  start_sim ();
  const std::vector<std::string> with_ca = {"--mqtt", url ("mqtts"), "--mqtt-ca", broker_->ca_file ()};
  std::vector<std::string> with_cert = with_ca;
  with_cert.insert (with_cert.end (),
                    {"--mqtt-cert", broker_->client_cert_file (), "--mqtt-key", broker_->client_key_file ()});
  /* The system's CAs beside the certificate: the test broker's certificate is none of theirs. */
  std::vector<std::string> system_cas = {"--mqtt",      url ("mqtts"),
                                         "--mqtt-cert", broker_->client_cert_file (),
                                         "--mqtt-key",  broker_->client_key_file ()};
  for (const auto &refused : {with_ca, system_cas}) {
    start_runner (refused, {}, false);
    /* Stopped between attempts, not in one: a TLS connect (the system's CAs read anew) is not broken
     * off, and the stop does not wait for it. */
    for (int attempt = 0; attempt < 2; attempt++)
      ASSERT_TRUE (broker_->log ().find ("disconnected", reconnect_deadline ())) << transcripts ();
    EXPECT_EQ (log_lines_with ("mqtt: cannot connect to 127.0.0.1:"), 1) << transcripts ();
    EXPECT_EQ (log_lines_with ("TLS files"), 0) << transcripts ();
    auto status = runner_->terminate ();
    ASSERT_TRUE (status.has_value ());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
  }
  EXPECT_EQ (log_lines_with ("certificate verify failed"), 1) << "the system's CAs do not know the broker";

  start_runner (with_cert);
  ConsumerOptions consumer;
  consumer.ca_file = broker_->ca_file ();
  consumer.cert_file = broker_->client_cert_file ();
  consumer.key_file = broker_->client_key_file ();
  expect_new_subscriber_sees (expected_state (kDefaultReasons), consumer);
}

TEST (MqttOptions, ABadUrlOrCombinationIsExitTwoWithOneLine)
{
  g_autofree char *dir = g_dir_make_tmp ("corvane-mqtt-options-XXXXXX", nullptr);
  std::string password_file = std::string (dir) + "/password";
  std::ofstream (password_file) << "hunter2\n";
  struct Case {
    std::vector<std::string> options;
    const char *message;
  };
  const Case cases[] = {
      {{"--mqtt", "http://127.0.0.1/x"}, "must begin with mqtt:// or mqtts://"},
      {{"--mqtt", "mqtt://127.0.0.1"}, "needs a topic prefix"},
      {{"--mqtt", "mqtt://127.0.0.1:99999/x"}, "not a number from 1 to 65535"},
      {{"--mqtt", "mqtt://127.0.0.1/a/#"}, "must not hold +, #"},
      {{"--mqtt", "mqtt://127.0.0.1/a//b"}, "empty level"},
      {{"--mqtt", "mqtt://user:hunter2@127.0.0.1/x"}, "must not carry a password"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-ca", password_file}, "needs an mqtts:// URL"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-password-file", password_file}, "needs a user name"},
      {{"--mqtt-client-id", "me"}, "--mqtt-client-id needs a broker URL"},
      {{"--mqtt-qos", "0"}, "--mqtt-qos needs a broker URL"},
      {{"--mqtt", "ws://127.0.0.1/x"}, "no WebSocket transport"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-qos", "3"}, "not a number from 0 to 2"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-filter", "tns1:Device//Failure"},
       "not a concrete topic expression"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-filter", "tns1:Device|"}, "not a concrete topic expression"},
      {{"--mqtt", "mqtts://127.0.0.1/x", "--mqtt-cert", password_file}, "go together"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-cert", password_file, "--mqtt-key", password_file},
       "needs an mqtts:// URL"},
      {{"--mqtt", "mqtts://127.0.0.1/x", "--mqtt-cert", password_file, "--mqtt-key", "/nonexistent/key.pem"},
       "--mqtt-key: cannot read /nonexistent/key.pem"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.options[1]);
    std::vector<std::string> argv{E2E_CORVANE_HOST, "--plugin", E2E_PLUGIN, "--bus",
                                  "unix:path=/nonexistent"};
    argv.insert (argv.end (), c.options.begin (), c.options.end ());
    Child runner (argv);
    auto status = runner.wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 2) << runner.err ().transcript ();
    ASSERT_TRUE (runner.err ().read_to_end (deadline_in ()));
    std::string transcript = runner.err ().transcript ();
    EXPECT_NE (transcript.find (c.message), std::string::npos) << transcript;
    EXPECT_EQ (runner.err ().pending ().size (), 1u) << transcript;
    EXPECT_EQ (transcript.find ("hunter2"), std::string::npos) << transcript;
  }
  (void) g_unlink (password_file.c_str ());
  (void) g_rmdir (dir);
}

} // namespace
