/* The runner's stop: SIGTERM clears every topic and says offline, also with a broker that stopped
 * reading, right after a connection whose states still wait, and amid a flood to a broker that
 * takes one message at a time; "offline" is the last word. */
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

  hold_three_changes_at_a_paused_broker ();
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  broker_->resume ();
  ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
}

/* A stop while the broker takes one message at a time and has stopped reading: "offline" cannot
 * go in turn, so the connection ends with the will, never with a clean goodbye that drops it and
 * leaves "online" retained for a device that is gone. */
TEST_F (MqttBridge, AStopThatCannotSayOfflineLeavesItToTheWill)
{
  BrokerOptions options;
  options.extra_config = "max_inflight_messages 1\n";
  start_broker (options);
  start_sim ();
  start_runner ();
  auto watcher = subscribe ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());
  watcher.reset ();

  hold_three_changes_at_a_paused_broker ();
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  broker_->resume ();
  ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
  EXPECT_EQ (test_support::exit_code_of (*status), 0) << transcripts ();
  wait_until_the_broker_saw_the_runner_go ();
  EXPECT_EQ (subscribe ()->topics ().at (kStatus), "offline") << "retained\n" << transcripts ();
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

/* A stop right after a connection, or a reconnection, whose states still wait: "offline" is the
 * runner's last word, and "online" is not left retained for a device that is gone. Thousands of
 * states keep them waiting; a few, stopped again and again, meet the moment they wait. */
struct EarlyStop {
  const char *name;
  int reasons; /* 0: radar-sim's defaults */
  int runs;
  bool reconnected; /* stopped after a reconnection to a restarted broker */
};

void PrintTo (const EarlyStop &stop, std::ostream *out) { *out << stop.name; }

class MqttStopAfterConnecting : public MqttBridge, public testing::WithParamInterface<EarlyStop> {};

TEST_P (MqttStopAfterConnecting, OfflineIsTheLastWordAndOnlineIsNotLeftRetained)
{
  const EarlyStop &c = GetParam ();
  /* A broker that drops nothing for a subscriber slower than the runner. */
  BrokerOptions options;
  options.unbounded_queues = true;
  start_broker (options);
  std::string served;
  if (c.reasons > 0)
    (void) many_reasons (c.reasons, served);
  start_sim (served);
  std::unique_ptr<MqttConsumer> watcher = c.reconnected ? nullptr : subscribe ();
  for (int run = 0; run < c.runs; run++) {
    SCOPED_TRACE (run);
    const size_t from = watcher != nullptr ? watcher->messages ().size () : 0;
    start_runner ({"--mqtt", url (), "--output", "none"});
    if (c.reconnected) {
      broker_->kill ();
      ASSERT_TRUE (runner_->err ().find ("mqtt: connection to 127.0.0.1:", deadline_in ())) << transcripts ();
      broker_->start ();
      watcher = subscribe ();
      ASSERT_TRUE (runner_->err ().find ("mqtt: connected to 127.0.0.1:", reconnect_deadline ()))
          << transcripts ();
    }
    ASSERT_NO_FATAL_FAILURE (stop_runner_until_it_left ());
    ASSERT_TRUE (watcher->sync (deadline_in ()));
    expect_offline_last (*watcher, from);
    EXPECT_EQ (subscribe ()->topics ().at (kStatus), "offline") << "retained";
  }
}

INSTANTIATE_TEST_SUITE_P (Stops, MqttStopAfterConnecting,
                          testing::Values (EarlyStop{"ThousandsOfStates", 3000, 1, false},
                                           EarlyStop{"AFewStatesAgainAndAgain", 0, 8, false},
                                           EarlyStop{"ThousandsOfStatesAfterAReconnection", 3000, 1, true}),
                          [] (const testing::TestParamInfo<EarlyStop> &info) {
                            return std::string (info.param.name);
                          });

/* A stop in the middle of a flood to a broker that takes one message at a time (its receive
 * maximum 1): either no event's topic is left retained, or the runner's line names each that
 * stays; "offline" is the last message either way. */
TEST_F (MqttBridge, AStopInAFloodClearsEveryTopicOrSaysWhatStaysRetained)
{
  BrokerOptions options;
  /* The subscriber's queue unbounded: it must lose nothing of the flood to see what comes last. */
  options.extra_config = "max_inflight_messages 1\nmax_queued_messages 0\n";
  start_broker (options);
  start_sim ();
  auto watcher = subscribe ();
  start_runner ();
  ASSERT_TRUE (sees_the_default_state (*watcher)) << joined (watcher->rendered ());

  std::vector<std::string> flood;
  for (int change = 0; change < 2000; change++) {
    flood.push_back (change % 2 == 0 ? "set Saturation on" : "set Saturation off");
    if (change == 1000)
      flood.push_back ("echo half");
  }
  sim (flood);
  ASSERT_TRUE (sim_->out ().find ("half", deadline_in ())) << transcripts ();
  ASSERT_NO_FATAL_FAILURE (stop_runner_until_it_left ());
  ASSERT_TRUE (watcher->sync (deadline_in ()));
  expect_offline_last (*watcher, 0);

  auto left = subscribe ()->topics ();
  EXPECT_EQ (left[kStatus], "offline");
  left.erase (kStatus);
  ASSERT_TRUE (runner_->err ().read_to_end (deadline_in ()));
  std::vector<std::string> says;
  for (const std::string &line : runner_->err ().lines ())
    if (line.find ("stay") != std::string::npos && line.find ("retained") != std::string::npos)
      says.push_back (line);
  if (left.empty ()) {
    EXPECT_EQ (says, std::vector<std::string> ()) << "nothing stays";
    return;
  }
  ASSERT_FALSE (says.empty ()) << left.size () << " event topics left retained, and no line says so\n"
                               << transcripts ();
  /* Each by its topic, below the prefix or in full. */
  for (const auto &[topic, payload] : left) {
    const std::string below = topic.substr (std::string (kPrefix).size () + 1);
    bool named = false;
    for (const std::string &line : says)
      named = named || line.find (below) != std::string::npos;
    EXPECT_TRUE (named) << topic << " stays retained, and no line names it\n" << transcripts ();
  }
}

} // namespace
