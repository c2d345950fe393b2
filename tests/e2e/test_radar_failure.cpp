/* The plugin end to end: corvane-host runs it on a private bus against radar-sim, and the tests
 * read the event records that come out. */
#include "bus.h"
#include "expected_records.h"
#include "runner_with_simulator.h"
#include "radar_service_core.h"
#include "records.h"
#include "timeouts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

using namespace e2e;
using namespace test_support;
using radar_service::Reason;

namespace {

// What a simulator started without a reason list is expected to report: Interference 0, Blockage
// 1, Temperature 2 and Saturation 3. The tests compare against this list and derive changed copies
// from it with with_state.
const std::vector<Reason> &kDefaultReasons = radar_service::default_reasons ();

// Takes the list by value, so the caller's list stays as it was and calls can be nested to change
// several reasons. A name that is not in the list leaves the copy unchanged.
std::vector<Reason> with_state (std::vector<Reason> reasons, const std::string &name, bool state)
{
  for (Reason &reason : reasons)
    if (reason.name == name)
      reason.state = state;
  return reasons;
}

// The name must be one of the default reasons, in the exact spelling, because the search result is
// dereferenced without a check for the end. The reference points into kDefaultReasons and needs no
// copy.
const Reason &reason_named (const std::string &name)
{
  return *std::find_if (kDefaultReasons.begin (), kDefaultReasons.end (),
                        [&name] (const Reason &reason) { return reason.name == name; });
}

struct Launch {
  // Matches the channel the expected records carry when a test names none, such as "ch1" in the
  // written-out updates. Assigning another list replaces both words, so a test can also start the
  // runner with no channel option.
  std::vector<std::string> runner_options{"--radar-channel", "1"};
  std::vector<std::string> runner_environment;
  std::string sim_reasons; /* empty: the simulator's defaults */
};

class RadarFailureEndToEnd : public RunnerWithSimulator {
protected:
  // Makes the clean shutdown part of every test here: whatever a test leaves declared must be
  // withdrawn on SIGTERM. It is skipped when the test has already stopped the runner, which resets
  // runner_, and after a fatal failure, when the state of the records is unknown and further
  // mismatches would hide the first one.
  void TearDown () override
  {
    if (runner_ != nullptr && !HasFatalFailure ())
      stop_runner_and_expect_everything_withdrawn ();
  }

  /* The usual start: the service is there first, the runner finds it and declares. */
  void start (const Launch &launch = {})
  {
    start_sim (launch.sim_reasons);
    start_runner (launch);
  }

  // Can be called before start_sim, for the tests in which the runner comes up while nobody owns
  // the service's name.
  void start_runner (const Launch &launch = {})
  {
    RunnerLaunch runner = runner_on_bus ();
    runner.options = {"--format", "json"};
    // The launch's options go behind the fixed ones. The JSON format is not left to the caller,
    // since render parses each output line as a record.
    runner.options.insert (runner.options.end (), launch.runner_options.begin (),
                           launch.runner_options.end ());
    runner.child.environment = launch.runner_environment;
    // The qualification is needed: inside the class the plain name finds this member function,
    // which takes a Launch and not a RunnerLaunch.
    runner_ = test_support::start_runner (runner);
  }

  std::string transcripts () const { return children_transcripts (true); }

  /* The next records of the runner, rendered; fewer when the watchdog strikes first. */
  std::vector<std::string> next_records (size_t count)
  {
    std::vector<std::string> rendered;
    while (rendered.size () < count) {
      // The deadline is taken anew for each line, so a long list of records does not have to fit
      // into a single one. On a timeout the short list is returned, and the caller's comparison
      // shows which records did not come.
      auto line = runner_->out ().next (deadline_in ());
      if (!line.has_value ())
        break;
      rendered.push_back (render (*line));
    }
    return rendered;
  }

  // Each record passes through here exactly once, in order of arrival, because the time check and
  // the book both depend on what came before. A line that does not parse still yields a string, so
  // it takes up a place in the list and the comparison shows where it came.
  std::string render (const std::string &line)
  {
    std::string error;
    auto record = parse_record (line, &error);
    if (!record.has_value ()) {
      ADD_FAILURE () << "not a valid record (" << error << "): " << line;
      return "invalid: " + line;
    }
    // Equal times are allowed, as several records may fall into the same microsecond; going back
    // is a failure.
    EXPECT_GE (record->monotonic_us, last_monotonic_us_) << line;
    last_monotonic_us_ = record->monotonic_us;
    return book_.take (*record);
  }

  // Compares order as well as content, but reads no further than the expected count. A surplus
  // record stays queued and turns up as the first one of the next check, or at the latest in the
  // shutdown check. An empty list therefore reads nothing and passes at once.
  void expect_records (const std::vector<std::string> &expected)
  {
    EXPECT_EQ (next_records (expected.size ()), expected) << transcripts ();
  }

  /* Every declared event withdrawn, in any order, before anything else. */
  void expect_everything_withdrawn ()
  {
    // The labels have to be collected before next_records runs, because the withdrawals it reads
    // go through the book and take the labels out of it.
    std::vector<std::string> expected;
    for (const std::string &label : book_.declared_labels ())
      expected.push_back ("withdraw " + label);
    std::vector<std::string> got = next_records (expected.size ());
    // Sorting both sides drops the order but keeps duplicates, so a label withdrawn twice in place
    // of another one is still a mismatch.
    std::sort (got.begin (), got.end ());
    std::sort (expected.begin (), expected.end ());
    EXPECT_EQ (got, expected) << transcripts ();
    EXPECT_TRUE (book_.empty ());
  }

  /* Runner log lines that match each of the patterns, in this order. */
  void expect_logs (const std::vector<std::string> &patterns)
  {
    for (const std::string &pattern : patterns) {
      bool found = false;
      while (auto line = runner_->err ().next (deadline_in ()))
        if ((found = g_regex_match_simple (pattern.c_str (), line->c_str (), G_REGEX_DEFAULT,
                                           G_REGEX_MATCH_DEFAULT)))
          break;
      EXPECT_TRUE (found) << "no log line matching: " << pattern << "\n" << transcripts ();
    }
  }

  /* SIGTERM: the plugin withdraws everything it declared, nothing else comes, and the exit is 0. */
  void stop_runner_and_expect_everything_withdrawn ()
  {
    runner_->signal (SIGTERM);
    expect_everything_withdrawn ();
    // Waits for the end of the output before looking at what is pending; otherwise a record
    // written late, after the withdrawals, could be missed.
    ASSERT_TRUE (runner_->out ().read_to_end (deadline_in ())) << transcripts ();
    EXPECT_EQ (runner_->out ().pending (), std::vector<std::string>{}) << transcripts ();
    auto status = runner_->wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ()) << transcripts ();
    // The exit code means something only after a normal exit, so WIFEXITED comes first. A runner
    // killed by the SIGTERM instead of handling it fails here.
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << "wait status " << *status << "\n"
                                                                    << transcripts ();
    // Tells TearDown that the shutdown has been checked, so that it is not done a second time.
    runner_.reset ();
  }

  // Follows which events are declared at the moment, fed by render. It outlives a withdrawal and a
  // new declaration, so the tests can go through several rounds with the same book.
  EventBook book_;
  gint64 last_monotonic_us_ = 0;
};

TEST_F (RadarFailureEndToEnd, DeclaresEveryReasonWhenTheServiceComesUp)
{
  // The reverse of start: the runner is up before the service, so it has to notice the name
  // appearing. A record sent before that would come first and break the comparison.
  ASSERT_NO_FATAL_FAILURE (start_runner ());
  ASSERT_NO_FATAL_FAILURE (start_sim ());
  expect_records (declarations_of (kDefaultReasons));
}

TEST_F (RadarFailureEndToEnd, DeclaresTheStatesAndOrderTheServiceReports)
{
  Launch launch;
  launch.sim_reasons = "Saturation=3:on,Fog=6:on,Blockage=1";
  ASSERT_NO_FATAL_FAILURE (start (launch));
  // The codes run 3, 6, 1, so declarations sorted by code would fail, as would ones that start
  // with every state off. Blockage has no ":on" and is expected to be off.
  expect_records (declarations_of ({{"Saturation", 3, true}, {"Fog", 6, true}, {"Blockage", 1, false}}));
}

// One way to set the channel and the channel the records must then carry. The description also
// becomes the test's name, so it has to be unique and made of letters, digits and underscores.
struct ChannelCase {
  const char *description;
  std::vector<std::string> options;
  std::vector<std::string> environment;
  int published;
};

// googletest finds this by argument-dependent lookup, which is why it sits in the namespace of the
// type. It makes failures show the description instead of the bytes of the struct.
void PrintTo (const ChannelCase &channel, std::ostream *out) { *out << channel.description; }

class PublishedChannel : public RadarFailureEndToEnd, public testing::WithParamInterface<ChannelCase> {};

TEST_P (PublishedChannel, FollowsTheRadarChannelSetting)
{
  Launch launch;
  // Replaces the default options even when the case has none; otherwise "--radar-channel 1" would
  // stay and the environment and fallback cases would test nothing.
  launch.runner_options = GetParam ().options;
  launch.runner_environment = GetParam ().environment;
  launch.sim_reasons = "Saturation=3";
  ASSERT_NO_FATAL_FAILURE (start (launch));
  expect_records (declarations_of ({{"Saturation", 3, false}}, GetParam ().published));
}

// The third case gives 1 as option and 5 in the environment and expects 1, so the option wins.
// With neither, channel 2 is expected.
INSTANTIATE_TEST_SUITE_P (
    Settings, PublishedChannel,
    testing::Values (ChannelCase{"option_3", {"--radar-channel", "3"}, {}, 3},
                     ChannelCase{"environment_5", {}, {"CORVANE_RADAR_CHANNEL=5"}, 5},
                     ChannelCase{
                         "option_over_environment", {"--radar-channel", "1"}, {"CORVANE_RADAR_CHANNEL=5"}, 1},
                     ChannelCase{"none_publishes_2", {}, {}, 2}),
    [] (const testing::TestParamInfo<ChannelCase> &info) { return std::string (info.param.description); });

struct ChangeStep {
  const char *command;
  std::vector<std::string> records;
};

TEST_F (RadarFailureEndToEnd, SendsUpdatesInOrderOnEveryChangeAndNothingOtherwise)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  /* A step that should send nothing is followed by one that does: its records come first. */
  const ChangeStep plan[] = {
      {"set Blockage on", updates_of (reason_named ("Blockage"), true)},
      {"set Blockage on", {}},
      {"set Saturation on", updates_of (reason_named ("Saturation"), true)},
      {"set Saturation on", {}},
      {"set Saturation off", updates_of (reason_named ("Saturation"), false)},
      {"set Temperature off", {}},
      {"set Blockage off", updates_of (reason_named ("Blockage"), false)},
      {"emit 3 saturation on",
       {"update fail ch1 r3: disruption=true reason=3", "update fail any r3: disruption=true reason=3"}},
      {"emit 2 Saturation on", updates_of ({"Saturation", 2, true}, true)},
  };
  // The last two steps send signals that do not fit the reason table. Code 3 with the lower-case
  // name must update slot r3, and its two records are written out here instead of coming from
  // updates_of. Code 2 with the name Saturation uses the number that belongs to Temperature by
  // default.
  for (const ChangeStep &step : plan) {
    sim ({step.command});
    expect_records (step.records);
  }
}

TEST_F (RadarFailureEndToEnd, DropsASignalWithANegativeCodeWithAWarning)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  // The second command is the probe: its update must be the first record to arrive, which shows
  // that the negative code produced none and that the runner still listens.
  sim ({"emit -1 Phantom on", "set Interference on"});
  expect_logs ({"^corvane-host: WARNING: Ignoring failure reason \"Phantom\""});
  expect_records (updates_of (reason_named ("Interference"), true));
}

TEST_F (RadarFailureEndToEnd, RebuildsOnAnUnknownCodeAndServesTheNewNumbering)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  sim ({"set Saturation on"});
  expect_records (updates_of (reason_named ("Saturation"), true));

  // Code 7 is beyond the default codes 0 to 3, so the signal cannot be served from the present
  // tables. The expected sequence is the log line, the withdrawal of the old events, then fresh
  // declarations.
  sim ({"add Fog 7 on"});
  expect_logs ({"^corvane-host: DEBUG: Failure reason \"Fog\" not implemented! \\(7\\)$"});
  expect_everything_withdrawn ();
  // The rebuild reads the states from the service again, so Saturation must be declared as on, not
  // reset. Fog is declared as on straight away, without an update of its own, and comes last, as
  // the service lists it.
  std::vector<Reason> rebuilt = with_state (kDefaultReasons, "Saturation", true);
  rebuilt.push_back ({"Fog", 7, true});
  expect_records (declarations_of (rebuilt));

  /* The new slots: the highest code, and the tampering events after the wider block. */
  sim ({"set Fog off", "set Saturation off"});
  expect_records (updates_of ({"Fog", 7, false}, false));
  expect_records (updates_of (reason_named ("Saturation"), false));

  /* Values asked now come from the new tables; "tampering" keeps the last value sent, since only
   * a change to true sends it. */
  runner_->signal (SIGUSR1);
  // The snapshot is expected to hold the same fields as a declaration in the current state, so the
  // list is built as declarations with both reasons off and then rewritten.
  std::vector<std::string> expected =
      declarations_of (with_state (with_state (rebuilt, "Fog", false), "Saturation", false));
  // "declare tamper ch1: channel=1 tampering=0" first becomes "snapshot tamper ch1: channel=1
  // tampering=0" and then ends in tampering=1, because turning Saturation off did not send a new
  // value.
  for (std::string &record : expected) {
    record.replace (0, std::string ("declare").size (), "snapshot");
    if (record == "snapshot tamper ch1: channel=1 tampering=0")
      record = "snapshot tamper ch1: channel=1 tampering=1";
  }
  std::vector<std::string> got = next_records (expected.size ());
  // The order of a snapshot is not part of the check, unlike that of the declarations.
  std::sort (got.begin (), got.end ());
  std::sort (expected.begin (), expected.end ());
  EXPECT_EQ (got, expected) << transcripts ();
}

TEST_F (RadarFailureEndToEnd, WithdrawsWhenTheServiceGoesAndDeclaresAgainWhenItComesBack)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  sim ({"set Saturation on"});
  expect_records (updates_of (reason_named ("Saturation"), true));

  sim ({"drop"});
  expect_everything_withdrawn ();
  // Blockage changes while the name has no owner. Its new state must show up in the declarations
  // after the name is taken, not as an update before or behind them.
  sim ({"set Blockage on", "take"});
  expect_records (
      declarations_of (with_state (with_state (kDefaultReasons, "Saturation", true), "Blockage", true)));
  sim ({"set Saturation off"});
  expect_records (updates_of (reason_named ("Saturation"), false));

  /* A second round trip, from a different state. */
  sim ({"drop"});
  expect_everything_withdrawn ();
  sim ({"take"});
  // Saturation was turned off before this drop and Blockage was left on, so states remembered from
  // the first round would give a different list.
  expect_records (declarations_of (with_state (kDefaultReasons, "Blockage", true)));
  sim ({"set Blockage off"});
  expect_records (updates_of (reason_named ("Blockage"), false));
}

TEST_F (RadarFailureEndToEnd, FollowsAServiceThatFlapsQuickly)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  sim ({"flap 5"});
  // The count has to match the "flap 5" command. Each loss and return of the name must give its
  // own full withdrawal and declaration; merging two rounds, or leaving one unfinished, breaks the
  // sequence.
  for (int round = 0; round < 5; round++) {
    expect_everything_withdrawn ();
    expect_records (declarations_of (kDefaultReasons));
  }
  // Shows that the runner still follows signals afterwards. Records left over from the flapping
  // would be read first and fail the comparison.
  sim ({"set Saturation on"});
  expect_records (updates_of (reason_named ("Saturation"), true));
}

TEST_F (RadarFailureEndToEnd, ARebuildDropsTheReasonsTheServiceNoLongerHas)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  // Removing a reason sends no signal, so the runner learns of both removals when Fog's unknown
  // code 9 makes it read the status again. One rebuild is expected for the three commands, and the
  // codes it declares have gaps: 0, 1 and 9.
  sim ({"remove Saturation", "remove Temperature", "add Fog 9"});
  expect_everything_withdrawn ();
  expect_records (declarations_of ({{"Interference", 0, false}, {"Blockage", 1, false}, {"Fog", 9, false}}));
  sim ({"set Fog on"});
  expect_records (updates_of ({"Fog", 9, true}, true));
}

/* A connection of the test's own, which does not own the service's name. */
class Impostor {
public:
  explicit Impostor (const std::string &address) : connection_ (connect_bus (address)) {}

  ~Impostor ()
  {
    (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
  }

  /* The look-alike signal, broadcast and sent straight to every other client; returns once the
   * bus has routed it all. */
  void emit (gint32 code, const char *name, bool state)
  {
    // The empty string stands for the broadcast and is turned into a null destination below. A
    // signal addressed to a peer reaches it whatever match rules it has registered, so a sender
    // filter on the bus does not hold it back and the receiver has to tell by itself.
    std::vector<std::string> destinations{""};
    for (const std::string &peer : unique_names ())
      if (peer != g_dbus_connection_get_unique_name (connection_))
        destinations.push_back (peer);
    for (const std::string &destination : destinations)
      (void) g_dbus_connection_emit_signal (
          connection_, destination.empty () ? nullptr : destination.c_str (), radar_bus::kObjectPath,
          radar_bus::kInterface, radar_bus::kFailureSignal, g_variant_new ("(isb)", code, name, state),
          nullptr);
    (void) unique_names (); /* a round trip: what was sent before has been routed */
  }

private:
  // Returns an empty list when the call fails. It doubles as a barrier for emit, since the bus
  // handles the messages of one connection in the order they were sent.
  std::vector<std::string> unique_names ()
  {
    g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, scaled_ms (5000), nullptr, nullptr);
    std::vector<std::string> names;
    if (reply == nullptr)
      return names;
    g_autoptr (GVariantIter) iter = nullptr;
    const char *name;
    g_variant_get (reply, "(as)", &iter);
    // "&s" borrows the string from the reply, so it is copied into the vector while the reply is
    // alive. Names that start with a colon belong to connections; leaving out the others avoids
    // reaching a peer a second time through its well-known name.
    while (g_variant_iter_loop (iter, "&s", &name))
      if (name[0] == ':')
        names.emplace_back (name);
    return names;
  }

  GDBusConnection *connection_ = nullptr;
};

TEST_F (RadarFailureEndToEnd, IgnoresTheSignalOfAConnectionThatDoesNotOwnTheService)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  Impostor impostor (bus_->address ());
  impostor.emit (1, "Blockage", true);
  impostor.emit (9, "Bogus", true); /* would make the plugin rebuild */

  /* Had either counted, the first records would be theirs, and Blockage would be unchanged. */
  sim ({"set Temperature on", "set Blockage on"});
  expect_records (updates_of (reason_named ("Temperature"), true));
  expect_records (updates_of (reason_named ("Blockage"), true));

  /* Also while the name has no owner. */
  sim ({"drop"});
  expect_everything_withdrawn ();
  // Interference must still be declared as off after the take, and the update that follows must
  // not be swallowed as a repeated state.
  impostor.emit (0, "Interference", true);
  sim ({"take"});
  expect_records (
      declarations_of (with_state (with_state (kDefaultReasons, "Temperature", true), "Blockage", true)));
  sim ({"set Interference on"});
  expect_records (updates_of (reason_named ("Interference"), true));
}

struct MalformedCase {
  // The word behind "reply " in the simulator's command; it also becomes the test's name.
  const char *mode;
  std::vector<std::string> logs;           /* patterns, in order */
  bool declares;                           /* whether the other reasons are still served */
  std::vector<std::string> logs_on_signal; /* what a signal makes the plugin log before it recovers */
};

void PrintTo (const MalformedCase &bad, std::ostream *out) { *out << "reply " << bad.mode; }

// The patterns are anchored at the start, so the program name and log level are part of what is
// checked.
constexpr char kSetupFailed[] = "^corvane-host: WARNING: Failed to setup radar failure event$";
constexpr char kEmpty[] = "^corvane-host: DEBUG: Received empty failure state array!$";

class MalformedReply : public RadarFailureEndToEnd, public testing::WithParamInterface<MalformedCase> {};

/* The service turns bad between two appearances, so that the runner meets it on a start-up. */
TEST_P (MalformedReply, IsMetWithTheWarningAndNoCrash)
{
  const MalformedCase &bad = GetParam ();
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  // The mode changes while the runner is still connected and has its events declared. It takes
  // effect at the next read, which the drop and the take bring about.
  sim ({std::string ("reply ") + bad.mode, "drop"});
  expect_everything_withdrawn ();
  sim ({"take"});
  expect_logs (bad.logs);
  // One bad entry among sound ones costs just that entry: the four default reasons are declared
  // and updated as usual.
  if (bad.declares) {
    expect_records (declarations_of (kDefaultReasons));
    sim ({"set Blockage on"});
    expect_records (updates_of (reason_named ("Blockage"), true));
    return;
  }
  /* Nothing declared; a signal now must neither crash the runner nor declare anything, and a
   * sound reply later brings everything back. */
  sim ({"set Blockage on"});
  // Passes at once for the modes that list no logs. With "empty", the signal for code 1 finds no
  // slot, so the plugin reads again and logs the empty array a second time.
  expect_logs (bad.logs_on_signal);
  sim ({"reply normal", "drop", "take"});
  // Blockage was turned on while nothing was declared, so its state has to come from the new read.
  // A record sent during the bad phase would arrive ahead of these and fail the check.
  expect_records (declarations_of (with_state (kDefaultReasons, "Blockage", true)));
}

// The logs are regular expressions, so literal parentheses are escaped: "\\(\\(s\\)\\)$" matches a
// line ending in "((s))". In the first three modes the specific warning must come before the
// general one about the failed setup.
INSTANTIATE_TEST_SUITE_P (
    Modes, MalformedReply,
    testing::Values (
        MalformedCase{
            "not-v",
            {"^corvane-host: WARNING: Got unexpected failure status result \\(\\(s\\)\\)$", kSetupFailed},
            false,
            {}},
        MalformedCase{
            "not-dict",
            {"^corvane-host: WARNING: Did not get the expected signal \\(got type 'as'\\)$", kSetupFailed},
            false,
            {}},
        MalformedCase{
            "error",
            {"^corvane-host: WARNING: Could not get property FailureStatus: .*Failure status unavailable",
             kSetupFailed},
            false,
            {}},
        /* Registered with no reasons: a signal makes it read again, and it finds the same. */
        MalformedCase{
            "empty",
            {kEmpty},
            false,
            {"^corvane-host: DEBUG: Failure reason \"Blockage\" not implemented! \\(1\\)$", kEmpty}},
        MalformedCase{"bad-entry", {"^corvane-host: WARNING: Ignoring failure reason \"Garbled\""}, true, {}},
        MalformedCase{"negative", {"^corvane-host: WARNING: Ignoring failure reason \"Negative\""}, true, {}},
        MalformedCase{"huge", {"^corvane-host: WARNING: Ignoring failure reason \"Huge\""}, true, {}}),
    [] (const testing::TestParamInfo<MalformedCase> &info) {
      // Test names may not contain a hyphen, so "not-dict" is listed as "not_dict".
      std::string name = info.param.mode;
      std::replace (name.begin (), name.end (), '-', '_');
      return name;
    });

TEST_F (RadarFailureEndToEnd, SigtermWithdrawsEverythingAndExitsZero)
{
  ASSERT_NO_FATAL_FAILURE (start ());
  expect_records (declarations_of (kDefaultReasons));
  sim ({"set Saturation on", "add Fog 5 on"});
  expect_records (updates_of (reason_named ("Saturation"), true));
  expect_everything_withdrawn ();
  std::vector<Reason> rebuilt = with_state (kDefaultReasons, "Saturation", true);
  rebuilt.push_back ({"Fog", 5, true});
  expect_records (declarations_of (rebuilt));
  // Called here although TearDown would do it, as the shutdown after a rebuild is the subject of
  // this test. The labels to withdraw are those of the rebuilt set, Fog included.
  stop_runner_and_expect_everything_withdrawn ();
}

TEST_F (RadarFailureEndToEnd, SigtermWithoutTheServiceExitsZero)
{
  // Nothing has been declared, so the shutdown check expects no withdrawals, then the end of the
  // output and exit code 0.
  ASSERT_NO_FATAL_FAILURE (start_runner ());
  stop_runner_and_expect_everything_withdrawn ();
}

} // namespace
