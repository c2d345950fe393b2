/* Signal handling: the change test, the dispatch order, the unimplemented-reason rebuild (which
 * withdraws what the earlier start-up declared before reading again) and the retries while nothing
 * was read, codes out of range, the failure logs, and the two fatal paths. */
#include "plugin_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

struct Signal {
  int code;
  const char *name;
  bool state;
};

/* Every plan starts from Blockage (code 1) and Saturation (code 3), both false: reason_count 4,
 * the channel's failure events at 7 and 9, tampering 10, scene change 11, Any at 1 and 3. */
struct SignalPlan {
  const char *name;
  void (*prepare) (RadarFailurePlugin *plugin); /* may be NULL */
  std::vector<Signal> signals;
  std::vector<std::string> calls; /* host calls after the start-up */
  std::vector<std::string> logs;
  std::vector<int> states; /* afterwards */
};
void PrintTo (const SignalPlan &plan, std::ostream *out) { *out << plan.name; }

const std::vector<std::string> kSaturationTrue = {"dispatch_list(9, reason=3, disruption=1)",
                                                  "dispatch(10, tampering=1)", "dispatch(11, State=1)",
                                                  "dispatch_list(3, reason=3, disruption=1)"};

const SignalPlan kPlans[] = {
    {"UnchangedStateSendsNothing", nullptr, {{1, "Blockage", false}}, {}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"UnchangedStateLeavesADifferingAnyCellAlone",
     [] (RadarFailurePlugin *p) { p->states[4 + 1] = 1; },
     {{1, "Blockage", false}},
     {},
     {},
     {0, 0, 0, 0, 0, 1, 0, 0}},
    {"OtherReasonSendsTheChannelThenAny",
     nullptr,
     {{1, "Blockage", true}},
     {"dispatch_list(7, reason=1, disruption=1)", "dispatch_list(1, reason=1, disruption=1)"},
     {},
     {0, 1, 0, 0, 0, 1, 0, 0}},
    {"SaturationTrueSendsFailureTamperingStateThenAny",
     nullptr,
     {{3, "Saturation", true}},
     kSaturationTrue,
     {},
     {0, 0, 0, 1, 0, 0, 0, 1}},
    {"SaturationFalseSendsFailureStateThenAnyWithoutTampering",
     nullptr,
     {{3, "Saturation", true}, {3, "Saturation", false}},
     concat (kSaturationTrue, {"dispatch_list(9, reason=3, disruption=0)", "dispatch(11, State=0)",
                               "dispatch_list(3, reason=3, disruption=0)"}),
     {},
     {0, 0, 0, 0, 0, 0, 0, 0}},
    {"AnyCellIsOverwrittenAndSentEvenWhenEqual",
     [] (RadarFailurePlugin *p) { p->states[4 + 1] = 1; },
     {{1, "Blockage", true}},
     {"dispatch_list(7, reason=1, disruption=1)", "dispatch_list(1, reason=1, disruption=1)"},
     {},
     {0, 1, 0, 0, 0, 1, 0, 0}},
    {"TamperingFollowsTheNameNotTheCode",
     nullptr,
     {{1, "Saturation", true}},
     {"dispatch_list(7, reason=1, disruption=1)", "dispatch(10, tampering=1)", "dispatch(11, State=1)",
      "dispatch_list(1, reason=1, disruption=1)"},
     {},
     {0, 1, 0, 0, 0, 1, 0, 0}},
    {"NameDifferingInCaseSendsNoTampering",
     nullptr,
     {{3, "SATURATION", true}},
     {"dispatch_list(9, reason=3, disruption=1)", "dispatch_list(3, reason=3, disruption=1)"},
     {},
     {0, 0, 0, 1, 0, 0, 0, 1}},
    {"CodeInsideTheTablesWithoutEventIsStillSent",
     nullptr,
     {{2, "Interference", true}},
     {"dispatch_list(8, reason=2, disruption=1)", "dispatch_list(2, reason=2, disruption=1)"},
     {"DEBUG: Failure: no error", "DEBUG: Failure: no error"},
     {0, 0, 1, 0, 0, 0, 1, 0}},
    {"FailedDispatchWithoutErrorLogsNoErrorAndKeepsTheState",
     [] (RadarFailurePlugin *) { fake::settings ().dispatch_ok = false; },
     {{3, "Saturation", true}},
     kSaturationTrue,
     {"DEBUG: Failure: no error", "DEBUG: Failure: no error"},
     {0, 0, 0, 1, 0, 0, 0, 1}},
    {"FailedDispatchLogsTheHostError",
     [] (RadarFailurePlugin *) {
       fake::settings ().dispatch_ok = false;
       fake::settings ().dispatch_error = "Event system gone";
     },
     {{1, "Blockage", true}},
     {"dispatch_list(7, reason=1, disruption=1)", "dispatch_list(1, reason=1, disruption=1)"},
     {"DEBUG: Failure: Event system gone", "DEBUG: Failure: Event system gone"},
     {0, 1, 0, 0, 0, 1, 0, 0}},
    {"CodeAtReasonCountRebuildsFromAFreshRead",
     nullptr,
     {{4, "Jam", true}},
     {"undeclare(7)", "undeclare(9)", "undeclare(10)", "undeclare(11)", "undeclare(1)", "undeclare(3)", kRead,
      "declare -> 7", "declare -> 8", "declare -> 9", "declare -> 10", kSubscribe, "declare -> 11",
      "declare -> 12"},
     {"DEBUG: Failure reason \"Jam\" not implemented! (4)"},
     {0, 0, 0, 0, 0, 0, 0, 0}},
};

class SignalPlanTest : public PluginTest, public testing::WithParamInterface<SignalPlan> {};

TEST_P (SignalPlanTest, DispatchesAsPlanned)
{
  const SignalPlan &plan = GetParam ();
  start (fake::status ({{"Blockage", 1, false}, {"Saturation", 3, false}}));
  if (plan.prepare != nullptr)
    plan.prepare (plugin_);

  for (const Signal &s : plan.signals) {
    signal (s.code, s.name, s.state);
    settle ();
  }

  EXPECT_THAT (host_calls (), ElementsAreArray (plan.calls));
  EXPECT_THAT (log_lines (), ElementsAreArray (plan.logs));
  EXPECT_EQ (plugin_->registered, 1);
  ASSERT_EQ (plugin_->reason_count, 4);
  EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 8), ElementsAreArray (plan.states));
  /* The same events stay declared under the same slots, whatever happened. */
  EXPECT_EQ (fake::slots ().size (), 6u);
  EXPECT_EQ (fake::declared ().size (), 6u);
}

INSTANTIATE_TEST_SUITE_P (Plans, SignalPlanTest, testing::ValuesIn (kPlans),
                          [] (const testing::TestParamInfo<SignalPlan> &info) { return info.param.name; });

using SignalTest = PluginTest;

TEST_F (SignalTest, CellsAreWrittenBeforeTheUpdatesThatAnnounceThem)
{
  start (fake::status ({{"Saturation", 3, false}}));
  /* At every host dispatch: what the channel's and the Any failure event answer, and at the
   * scene-change update what "State" answers. */
  std::vector<std::string> seen;
  fake::settings ().on_call = [&seen] (const std::string &call) {
    if (call.rfind ("dispatch", 0) != 0)
      return;
    std::string line = call + " channel=" + std::to_string (*fake::ask (9, "disruption")) +
                       " any=" + std::to_string (*fake::ask (3, "disruption"));
    if (call.rfind ("dispatch(11,", 0) == 0)
      line += " State=" + std::to_string (*fake::ask (11, "State"));
    seen.push_back (line);
  };
  signal (3, "Saturation", true);
  signal (3, "Saturation", false);
  fake::settings ().on_call = nullptr;

  EXPECT_THAT (seen, ElementsAre ("dispatch_list(9, reason=3, disruption=1) channel=1 any=0",
                                  "dispatch(10, tampering=1) channel=1 any=0",
                                  "dispatch(11, State=1) channel=1 any=0 State=1",
                                  "dispatch_list(3, reason=3, disruption=1) channel=1 any=1",
                                  "dispatch_list(9, reason=3, disruption=0) channel=0 any=1",
                                  "dispatch(11, State=0) channel=0 any=1 State=0",
                                  "dispatch_list(3, reason=3, disruption=0) channel=0 any=0"));
}

TEST_F (SignalTest, PayloadOfAnotherTypeIsDroppedWithAWarning)
{
  start (fake::status ({{"Saturation", 0, false}}));
  for (const char *text : {"(1, true)", "(1, 'Saturation', true, 'x')", "(uint32 0, 'Saturation', true)",
                           "('Saturation', 0, true)"}) {
    SCOPED_TRACE (text);
    g_autoptr (GVariant) parameters = g_variant_ref_sink (g_variant_new_parsed (text));
    fake::clear_logs ();
    radar_handle_signal (plugin_, 1, parameters);
    settle ();
    EXPECT_THAT (log_lines (),
                 ElementsAre (std::string ("WARNING: Did not get the expected signal (got type '") +
                              g_variant_get_type_string (parameters) + "')"));
  }
  EXPECT_THAT (host_calls (), IsEmpty ());
  EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 2), ElementsAre (0, 0));
}

TEST_F (SignalTest, RebuildServesTheSignalOnlyThroughTheFreshRead)
{
  start (fake::status ({{"Saturation", 3, false}}));
  fake::set_status (fake::status ({{"Saturation", 3, true}, {"Jam", 7, false}}));
  signal (7, "Jam", true);
  settle ();

  EXPECT_EQ (plugin_->reason_count, 8);
  /* The read says Jam is false: the signalled true is not applied on top. */
  EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 16),
               ElementsAre (0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0));
  /* New numbering: channel block at 10, tampering 18, scene change 19. */
  EXPECT_EQ (fake::ask (13, "disruption"), 1);
  EXPECT_EQ (fake::ask (17, "disruption"), 0);
  EXPECT_EQ (fake::ask (19, "State"), 1);
  EXPECT_EQ (fake::ask (3, "disruption"), 1);
  EXPECT_EQ (fake::ask (7, "disruption"), 0);

  /* The next signal for Jam is a change against the fresh table. */
  fake::clear_calls ();
  signal (7, "Jam", true);
  EXPECT_THAT (host_calls (), ElementsAre ("dispatch_list(17, reason=7, disruption=1)",
                                           "dispatch_list(7, reason=7, disruption=1)"));
}

TEST_F (SignalTest, WhileNothingWasReadEverySignalRetriesTheStartUp)
{
  start (fake::status ({}));
  ASSERT_EQ (plugin_->reason_count, 0);
  fake::set_reply (nullptr);

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE (round);
    fake::clear_calls ();
    fake::clear_logs ();
    signal (0, "Blockage", true);
    settle ();
    EXPECT_THAT (host_calls (), ElementsAre (kRead));
    EXPECT_THAT (log_lines (), ElementsAre ("DEBUG: Failure reason \"Blockage\" not implemented! (0)",
                                            "WARNING: Could not get property FailureStatus: -",
                                            "WARNING: Failed to setup radar failure event"));
    EXPECT_EQ (plugin_->registered, 1);
    EXPECT_EQ (plugin_->reason_count, 0);
    EXPECT_EQ (plugin_->states, nullptr);
  }

  /* Once the status can be read, the retry declares everything and subscribes again. */
  fake::set_status (fake::status ({{"Blockage", 0, true}}));
  fake::clear_calls ();
  signal (0, "Blockage", false);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAre (kRead, "declare -> 1", kSubscribe, "declare -> 2"));
  EXPECT_EQ (plugin_->reason_count, 1);
  fake::clear_calls ();
  signal (0, "Blockage", false);
  EXPECT_THAT (host_calls (), ElementsAre ("dispatch_list(3, reason=0, disruption=0)",
                                           "dispatch_list(0, reason=0, disruption=0)"));
}

/* The rebuild that a code beyond the tables starts, from Saturation at code 3 (reason_count 4:
 * channel events 9, 10, 11, Any 3), by what the new read gives. */
struct RebuildPlan {
  const char *name;
  GVariant *(*reply) ();
  std::vector<std::string> calls; /* at the signal */
  std::vector<std::string> logs;
  std::map<int, int> slots;      /* afterwards */
  std::vector<std::string> down; /* at the shut-down that follows */
};
void PrintTo (const RebuildPlan &plan, std::ostream *out) { *out << plan.name; }

const std::vector<std::string> kWithdrawSaturation = {"undeclare(9)", "undeclare(10)", "undeclare(11)",
                                                      "undeclare(3)"};

const RebuildPlan kRebuilds[] = {
    {"NewNumberingIsDeclaredAfterTheOldIsWithdrawn",
     [] {
       return g_variant_new ("(v)", fake::status ({{"Saturation", 3, true}, {"Jam", 7, false}}));
     },
     concat (kWithdrawSaturation, {kRead, "declare -> 5", "declare -> 6", "declare -> 7", "declare -> 8",
                                   kSubscribe, "declare -> 9", "declare -> 10"}),
     {"DEBUG: Failure reason \"Jam\" not implemented! (7)"},
     {{13, 5}, {18, 6}, {19, 7}, {17, 8}, {3, 9}, {7, 10}},
     {"undeclare(13)", "undeclare(17)", "undeclare(18)", "undeclare(19)", "undeclare(3)", "undeclare(7)"}},
    /* The earlier dictionary must not be left for the Any pass to walk over missing tables. */
    {"EmptyReadLeavesNothingForTheAnyPass",
     [] { return g_variant_new ("(v)", fake::status ({})); },
     concat (kWithdrawSaturation, {kRead, kSubscribe}),
     {"DEBUG: Failure reason \"Jam\" not implemented! (7)", "DEBUG: Received empty failure state array!"},
     {},
     {}},
    /* reason_count is 0 now: a shut-down must not withdraw slots derived from it. */
    {"FailedReadLeavesNothingForTheShutDown",
     [] { return static_cast<GVariant *> (nullptr); },
     concat (kWithdrawSaturation, {kRead}),
     {"DEBUG: Failure reason \"Jam\" not implemented! (7)",
      "WARNING: Could not get property FailureStatus: -", "WARNING: Failed to setup radar failure event"},
     {},
     {}},
};

class RebuildTest : public PluginTest, public testing::WithParamInterface<RebuildPlan> {};

TEST_P (RebuildTest, WithdrawsWhatTheEarlierStartUpDeclaredBeforeReadingAgain)
{
  const RebuildPlan &plan = GetParam ();
  start (fake::status ({{"Saturation", 3, true}}));
  fake::set_reply (plan.reply ());

  signal (7, "Jam", true);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAreArray (plan.calls));
  EXPECT_THAT (log_lines (), ElementsAreArray (plan.logs));
  EXPECT_EQ (fake::slots (), plan.slots);
  EXPECT_EQ (fake::declared ().size (), plan.slots.size ());
  EXPECT_EQ (plugin_->registered, 1);
  EXPECT_EQ (plugin_->failure_status != nullptr, !plan.slots.empty ());
  EXPECT_EQ (fake::replies_alive (), plan.slots.empty () ? 0 : 1);

  fake::clear_calls ();
  radar_service_down (plugin_);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAreArray (plan.down));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (plugin_->registered, 0);
}

INSTANTIATE_TEST_SUITE_P (Reads, RebuildTest, testing::ValuesIn (kRebuilds),
                          [] (const testing::TestParamInfo<RebuildPlan> &info) { return info.param.name; });

TEST_F (SignalTest, SceneChangeStateAnswersTheCurrentSaturationState)
{
  start (fake::status ({{"Saturation", 3, true}}));
  EXPECT_EQ (fake::ask (11, "State"), 1);
  signal (3, "Saturation", false);
  EXPECT_EQ (fake::ask (11, "State"), 0);
  signal (3, "Saturation", true);
  EXPECT_EQ (fake::ask (11, "State"), 1);

  /* A later start-up that reads false answers false, whatever the table held before. */
  radar_service_down (plugin_);
  fake::set_status (fake::status ({{"Saturation", 3, false}}));
  radar_service_up (plugin_);
  EXPECT_EQ (fake::ask (11, "State"), 0);
}

/* A signal with a negative code would address cells before the tables. */
struct NegativeSignal {
  const char *name;
  bool with_tables;
  int code;
};
void PrintTo (const NegativeSignal &plan, std::ostream *out) { *out << plan.name; }

class NegativeSignalTest : public PluginTest, public testing::WithParamInterface<NegativeSignal> {};

TEST_P (NegativeSignalTest, IsDroppedWithAWarningAndChangesNothing)
{
  const NegativeSignal &c = GetParam ();
  if (c.with_tables)
    start (fake::status ({{"Saturation", 3, false}}));
  else
    start (fake::status ({}));

  signal (c.code, "Blockage", true);
  settle ();
  EXPECT_THAT (host_calls (), IsEmpty ());
  EXPECT_THAT (log_lines (), ElementsAre ("WARNING: Ignoring failure reason \"Blockage\": code " +
                                          std::to_string (c.code) + " out of range"));
  EXPECT_EQ (plugin_->registered, 1);
  EXPECT_EQ (plugin_->reason_count, c.with_tables ? 4 : 0);
  if (c.with_tables) {
    EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 8), testing::Each (0));
  }
}

INSTANTIATE_TEST_SUITE_P (Codes, NegativeSignalTest,
                          testing::Values (NegativeSignal{"MinusOneWithTables", true, -1},
                                           NegativeSignal{"MinusFourWithTables", true, -4},
                                           NegativeSignal{"SmallestWithTables", true, G_MININT32},
                                           NegativeSignal{"MinusOneBeforeAnyRead", false, -1}),
                          [] (const testing::TestParamInfo<NegativeSignal> &info) {
                            return info.param.name;
                          });

using SignalDeathTest = PluginTest;

TEST_F (SignalDeathTest, SignalBeforeRegistrationIsFatal)
{
  create ();
  EXPECT_DEATH (signal (0, "Saturation", true), "Plugin is not registred");
}

TEST_F (SignalDeathTest, SignalAfterShutDownIsFatal)
{
  start (fake::status ({{"Saturation", 0, false}}));
  radar_service_down (plugin_);
  EXPECT_DEATH (signal (0, "Saturation", true), "Plugin is not registred");
}

TEST_F (SignalDeathTest, TamperingUpdateForChannelZeroFailsItsAssertion)
{
  start (fake::status ({{"Saturation", 0, false}}));
  EXPECT_DEATH (radar_send_tampering_event (plugin_, 0, 1),
                "radar_failure.cpp:364:.*radar_send_tampering_event.*channel > 0");
}

} // namespace
