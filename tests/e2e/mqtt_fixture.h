/* The fixture of the MQTT end-to-end tests: corvane-host with the plugin and the MQTT sink against
 * a real mosquitto broker on loopback, and what a subscriber and an ONVIF consumer that knows only
 * ONVIF's mapping expect of the radar service's events. */
#pragma once

#include "broker.h"
#include "mqtt_subscriber.h"
#include "onvif_reader.h"
#include "records.h"
#include "runner_with_simulator.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using test_support::BrokerOptions;
using test_support::ConsumerOptions;
using test_support::MosquittoBroker;
using test_support::MqttConsumer;
using test_support::OnvifEvent;

/* Reconnection waits out the runner's back-off, which grows up to seconds. */
inline Clock::time_point reconnect_deadline ()
{
  return Clock::now () + std::chrono::milliseconds (test_support::scaled_ms (20000));
}

/* One level: ONVIF's consumers subscribe to +/onvif-ej/#. */
inline constexpr char kPrefix[] = "device-7";
inline constexpr char kStatus[] = "device-7/status";
/* The LocalTopics of the plugin's events, as an ONVIF consumer reads them. */
inline constexpr char kFailure[] = "Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure";
inline constexpr char kTampering[] = "RadarSource/tnsbrov:Tampering";
inline constexpr char kScene[] = "VideoSource/GlobalSceneChange/AnalyticsService";

struct Reason {
  std::string name;
  int code;
  bool state;
};

inline const std::vector<Reason> kDefaultReasons = {
    {"Interference", 0, false}, {"Blockage", 1, false}, {"Temperature", 2, false}, {"Saturation", 3, false}};

inline const char *truth (bool state) { return state ? "true" : "false"; }

/* What an ONVIF consumer holds for the plugin on radar channel 1, where () to state (): every
 * property's retained state. The failure events' topics carry the reason code after the channel;
 * the tampering notice is retained nowhere. */
inline std::map<std::string, std::string> onvif_expected (const std::vector<Reason> &reasons)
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
inline std::map<std::string, std::string> expected_state (const std::vector<Reason> &reasons)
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

inline std::vector<Reason> with_state (std::vector<Reason> reasons, const std::string &name, bool state)
{
  for (Reason &reason : reasons)
    if (reason.name == name)
      reason.state = state;
  return reasons;
}

/* count reasons R0, R1, ... with every seventh on, and how radar-sim --reasons serves them. */
inline std::vector<Reason> many_reasons (int count, std::string &served)
{
  std::vector<Reason> reasons;
  served.clear ();
  for (int code = 0; code < count; code++) {
    reasons.push_back ({"R" + std::to_string (code), code, code % 7 == 0});
    served += (code > 0 ? "," : "") + reasons.back ().name + "=" + std::to_string (code) +
              (code % 7 == 0 ? ":on" : "");
  }
  return reasons;
}

inline std::string joined (const std::map<std::string, std::string> &state)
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
    RunnerLaunch launch = runner_on_bus ();
    launch.radar_channel = "1";
    launch.options = {"--format", "json"};
    launch.options.insert (launch.options.end (), options.begin (), options.end ());
    launch.child.environment = environment;
    runner_ = test_support::start_runner (launch);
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

  /* The broker paused with three changes held for it, which the runner's records show. */
  void hold_three_changes_at_a_paused_broker ()
  {
    broker_->pause ();
    sim ({"set Saturation on", "set Blockage on", "set Saturation off"});
    for (const char *expected : {"\"disruption\":true", "\"disruption\":true", "\"disruption\":false"})
      EXPECT_TRUE (runner_->out ().find (expected, deadline_in ())) << transcripts ();
  }

  /* SIGTERM, an exit of 0, and the broker's word that the runner's connection is over: whatever
   * it sent before is taken. */
  void stop_runner_until_it_left ()
  {
    runner_->signal (SIGTERM);
    auto status = runner_->wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
    EXPECT_EQ (test_support::exit_code_of (*status), 0) << transcripts ();
    wait_until_the_broker_saw_the_runner_go ();
  }

  /* The broker's log says that the runner's connection is over (a DISCONNECT or a closed socket). */
  void wait_until_the_broker_saw_the_runner_go ()
  {
    const auto deadline = deadline_in ();
    for (;;) {
      auto line = broker_->log ().next (deadline);
      ASSERT_TRUE (line) << "the broker did not see the runner go\n" << transcripts ();
      if (line->find ("Client corvane") != std::string::npos &&
          (line->find ("disconnected") != std::string::npos ||
           line->find ("closed its") != std::string::npos))
        return;
    }
  }

  /* The runner's last message since the watcher's message from is "offline", and nothing of the
   * runner's came after it. */
  static void expect_offline_last (const MqttConsumer &watcher, size_t from)
  {
    const auto &messages = watcher.messages ();
    size_t offline = messages.size ();
    for (size_t i = from; i < messages.size (); i++)
      if (messages[i].topic == kStatus && messages[i].payload == "offline")
        offline = i;
    ASSERT_LT (offline, messages.size ()) << "no \"offline\"";
    /* The first few of them: thousands would drown the failure. */
    std::string after;
    for (size_t i = offline + 1; i < messages.size () && i <= offline + 5; i++)
      after += "  " + messages[i].topic + " = " + messages[i].payload +
               (messages[i].retained ? " (retained)\n" : "\n");
    EXPECT_EQ (messages.size () - offline - 1, 0u) << "messages after \"offline\", the first of them:\n"
                                                   << after;
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

} // namespace e2e
