/* corvane-host with the plugin and the MQTT sink against a real mosquitto broker on loopback: what a
 * subscriber sees of the radar service's events, across changes, service and broker outages, runner
 * deaths, TLS and passwords. */
#include "broker.h"
#include "mqtt_subscriber.h"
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

namespace {

/* Reconnection waits out the runner's back-off, which grows up to seconds. */
Clock::time_point reconnect_deadline ()
{
  return Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (20000));
}

const char kPrefix[] = "site/device-7";
const char kStatus[] = "site/device-7/status";

struct Reason {
  std::string name;
  int code;
  bool state;
};

const std::vector<Reason> kDefaultReasons = {
    {"Interference", 0, false}, {"Blockage", 1, false}, {"Temperature", 2, false}, {"Saturation", 3, false}};

const char *truth (bool state) { return state ? "true" : "false"; }

/* What a subscriber to the prefix sees for the plugin on radar channel 1; the events of the reasons
 * named in changed are "Changed", the rest "Initialized". */
std::map<std::string, std::string> expected_state (const std::vector<Reason> &reasons,
                                                   const std::vector<std::string> &changed = {})
{
  std::map<std::string, std::string> state;
  const std::string failure = std::string (kPrefix) + "/Device/HardwareFailure/RadarFailure/";
  for (const Reason &reason : reasons) {
    bool was_changed = std::find (changed.begin (), changed.end (), reason.name) != changed.end ();
    std::string op = was_changed ? "Changed" : "Initialized";
    std::string data = " | reason=" + std::to_string (reason.code) + " disruption=" + truth (reason.state);
    state[failure + "1/" + reason.name] = op + " channel=1" + data;
    state[failure + "Any/" + reason.name] = op + " channel=-1" + data;
    if (reason.name == "Saturation") {
      state[std::string (kPrefix) + "/RadarSource/Tampering/1"] =
          op + " channel=1 | tampering=" + (reason.state ? "1" : "0");
      state[std::string (kPrefix) + "/VideoSource/GlobalSceneChange/AnalyticsService/0"] =
          op + " Source=0 | State=" + truth (reason.state);
    }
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
  auto changed = expected_state (with_state (kDefaultReasons, "Saturation", true), {"Saturation"});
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

/* A reason name longer than an MQTT topic can be: its events are said once in the log, not dropped
 * in silence, and the other events are published as ever. */
TEST_F (MqttBridge, AnEventWhoseTopicIsTooLongForMqttIsOneLogLine)
{
  start_broker ();
  /* Served from the start: a command line of that size to the simulator would fill its pipes. */
  const std::string name (70000, 'L');
  start_sim ("Interference=0,Blockage=1,Temperature=2,Saturation=3," + name + "=9:on");
  start_runner ();
  expect_new_subscriber_sees (expected_state (kDefaultReasons));
  runner_->signal (SIGUSR1); /* the snapshot reaches the sink too, and must not say it again */
  /* The change only after the snapshot: one that overtook the signal would be republished by the
   * snapshot as Initialized. */
  ASSERT_TRUE (runner_->out ().find ("{\"event\":\"snapshot\"", deadline_in ())) << transcripts ();
  sim ({"set Saturation on"});
  expect_new_subscriber_sees (
      expected_state (with_state (kDefaultReasons, "Saturation", true), {"Saturation"}));
  ASSERT_TRUE (runner_->terminate ().has_value ());
  ASSERT_TRUE (runner_->err ().read_to_end (deadline_in ()));
  EXPECT_EQ (log_lines_with ("is not published: its topic has"), 2) << "one line for each channel's event";
}

TEST_F (MqttBridge, NamesWithWildcardsOrSeparatorsGetTopicsOfTheirOwn)
{
  start_broker ();
  start_sim ("a=0,a/b=1,+=2,#=3,%2F=4,b=5");
  start_runner ();
  const std::string failure = std::string (kPrefix) + "/Device/HardwareFailure/RadarFailure/1/";
  const std::map<std::string, std::string> levels = {{"a", "a"},   {"a/b", "a%2Fb"}, {"+", "%2B"},
                                                     {"#", "%23"}, {"%2F", "%252F"}, {"b", "b"}};
  auto watcher = subscribe ();
  (void) watcher->wait_until ([&] { return watcher->topics ().size () >= 2 * levels.size () + 1; },
                              deadline_in ());
  for (const auto &[name, level] : levels)
    EXPECT_EQ (watcher->topics ().count (failure + level), 1u) << name << "\n"
                                                               << joined (watcher->rendered ());
  EXPECT_EQ (watcher->topics ().size (), 2 * levels.size () + 1) << joined (watcher->rendered ());

  /* A change of "+" reaches its own topic and no other. */
  std::map<std::string, int> before;
  for (const auto &[topic, payload] : watcher->topics ())
    before[topic] = watcher->messages_for (topic);
  sim ({"set + on"});
  EXPECT_TRUE (watcher->wait_until (
      [&] { return watcher->rendered ()[failure + "%2B"] == "Changed channel=1 | reason=2 disruption=true"; },
      deadline_in ()))
      << joined (watcher->rendered ());
  ASSERT_TRUE (watcher->wait_until (
      [&] {
        return watcher->messages_for (std::string (kPrefix) +
                                      "/Device/HardwareFailure/RadarFailure/Any/%2B") >
               before[std::string (kPrefix) + "/Device/HardwareFailure/RadarFailure/Any/%2B"];
      },
      deadline_in ()));
  for (const auto &[topic, count] : before)
    if (topic.find ("%2B") == std::string::npos) {
      EXPECT_EQ (watcher->messages_for (topic), count) << topic;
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

  ConsumerOptions consumer () const { return {broker_->ca_file (), "device7", "s3cret pass"}; }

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
