/* The faults the plugin mends: it always knows what it declared and withdraws it before giving up
 * a table or a numbering; entries and signals the tables cannot hold are skipped with a warning;
 * a code taken twice keeps its first entry; the scene-change "State" answers the current state. */
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "plugin_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

using MendTest = PluginTest;

/* The rebuild that a code beyond the tables starts, from Saturation at code 3 (reason_count 4:
 * channel events 9, 10, 11, Any 3), by what the new read gives. */
struct RebuildPlan {
  const char *name;
  // Builds the whole "(v)" reply when the test runs; null stands for a read that fails.
  GVariant *(*reply) ();
  std::vector<std::string> calls; /* at the signal */
  std::vector<std::string> logs;
  // Slot to declaration number. The numbers run on from the first start-up, which used 1 to 4, so
  // the first new one is 5.
  std::map<int, int> slots;      /* afterwards */
  std::vector<std::string> down; /* at the shut-down that follows */
};
// GoogleTest finds this by overload and shows the plan's name in its messages; without it the
// struct would be printed as raw bytes.
void PrintTo (const RebuildPlan &plan, std::ostream *out) { *out << plan.name; }

// The order of a withdrawal: the channel's failure event, its tampering and scene-change pair,
// then the Any event.
const std::vector<std::string> kWithdrawSaturation = {"undeclare(9)", "undeclare(10)", "undeclare(11)",
                                                      "undeclare(3)"};

// The slots expected in this file for channel 1 with n reasons: a code's Any event has the code
// itself, its channel event n + 2 + code, and the tampering and scene-change pair 2n + 2 and 2n +
// 3. With n = 4 and code 3 that is 3, 9, 10 and 11.
const RebuildPlan kRebuilds[] = {
    {"NewNumberingIsDeclaredAfterTheOldIsWithdrawn",
     [] {
       // Code 7 raises the reason count from 4 to 8, so every channel slot moves: Saturation from
       // 9 to 13, the pair from 10 and 11 to 18 and 19, while Jam gets 8 + 2 + 7 = 17.
       // Declarations made under the old count could not be found by the new formula, hence the
       // withdrawal first.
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
  // The first start-up leaves four reasons, codes 0 to 3, so the signal's code 7 lies past the
  // tables and forces a new read, which takes the reply set here.
  const RebuildPlan &plan = GetParam ();
  start (fake::status ({{"Saturation", 3, true}}));
  fake::set_reply (plan.reply ());

  signal (7, "Jam", true);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAreArray (plan.calls));
  EXPECT_THAT (log_lines (), ElementsAreArray (plan.logs));
  EXPECT_EQ (fake::slots (), plan.slots);
  // As many live declarations as planned slots: none from the old numbering may be left over.
  EXPECT_EQ (fake::declared ().size (), plan.slots.size ());
  // Holds for the failed read as well: the plugin stays registered, so that the service-down
  // callback below still has a state to leave.
  EXPECT_EQ (plugin_->registered, 1);
  // The dictionary is kept only while something was declared from it; after an empty or failed
  // read the pointer must be null and no reply alive.
  EXPECT_EQ (plugin_->failure_status != nullptr, !plan.slots.empty ());
  EXPECT_EQ (fake::replies_alive (), plan.slots.empty () ? 0 : 1);

  fake::clear_calls ();
  radar_service_down (plugin_);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAreArray (plan.down));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (plugin_->registered, 0);
}

// The plan's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P (Reads, RebuildTest, testing::ValuesIn (kRebuilds),
                          [] (const testing::TestParamInfo<RebuildPlan> &info) { return info.param.name; });

// A start-up declares the channel events, then subscribes, then declares the Any events, so a
// refused subscription leaves it halfway: events are declared although registered is 0.
TEST_F (MendTest, StartUpOverAFailedSubscriptionWithdrawsItsDeclarationsFirst)
{
  create ();
  fake::settings ().subscribe_ok = false;
  up (fake::status ({{"Saturation", 3, true}}));
  ASSERT_EQ (plugin_->registered, 0);
  // Three, not four: the failure event and the pair. The Any event would have followed the
  // subscription.
  ASSERT_EQ (fake::declared ().size (), 3u);

  fake::settings ().subscribe_ok = true;
  fake::clear_calls ();
  radar_service_up (plugin_);
  settle ();
  /* No Any event was declared by the failed start-up, so none is withdrawn. */
  EXPECT_THAT (host_calls (),
               ElementsAre ("undeclare(9)", "undeclare(10)", "undeclare(11)", kRead, "declare -> 4",
                            "declare -> 5", "declare -> 6", kSubscribe, "declare -> 7"));
  // The same slots as a first start-up would fill, with new declaration numbers: 1 to 3 went to
  // the failed attempt, so these are 4 to 7.
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{9, 4}, {10, 5}, {11, 6}, {3, 7}}));
  EXPECT_EQ (fake::declared ().size (), 4u);
  EXPECT_EQ (plugin_->registered, 1);
  // The one reply alive is the dictionary now in use; the failed attempt's must have been
  // released.
  EXPECT_EQ (fake::replies_alive (), 1);
}

// Here registered is 0 when the service goes down, so the withdrawal cannot hang on that flag: it
// has to go by what was really declared.
TEST_F (MendTest, ShutDownAfterAFailedSubscriptionWithdrawsItsDeclarations)
{
  create ();
  fake::settings ().subscribe_ok = false;
  up (fake::status ({{"Saturation", 3, true}}));
  fake::clear_calls ();

  radar_service_down (plugin_);
  settle ();
  // Slot 3 is missing because the Any event was never declared.
  EXPECT_THAT (host_calls (), ElementsAre ("undeclare(9)", "undeclare(10)", "undeclare(11)"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (plugin_->failure_status, nullptr);
  EXPECT_EQ (plugin_->states, nullptr);
  EXPECT_EQ (plugin_->contexts, nullptr);
  EXPECT_EQ (fake::replies_alive (), 0);
}

/* plugin_destroy while events are declared: the host did not call the service-down callback. */
struct DestroyPlan {
  const char *name;
  // Brings a freshly created plugin into the state to be destroyed. It gets the bare pointer, so
  // it calls the plugin's entry points directly and not through the fixture.
  void (*setup) (RadarFailurePlugin *plugin);
  // What plugin_destroy alone calls, since the calls of the setup are cleared before it.
  // "dbus_deinit" comes last in each plan: a withdrawal after it would have no host binding to go
  // through.
  std::vector<std::string> calls;
};
void PrintTo (const DestroyPlan &plan, std::ostream *out) { *out << plan.name; }

const DestroyPlan kDestroys[] = {
    {"Registered",
     [] (RadarFailurePlugin *p) {
       fake::set_status (fake::status ({{"Saturation", 3, true}}));
       radar_service_up (p);
     },
     {"undeclare(9)", "undeclare(10)", "undeclare(11)", "undeclare(3)", "dbus_deinit"}},
    {"AfterAFailedSubscription",
     [] (RadarFailurePlugin *p) {
       fake::set_status (fake::status ({{"Saturation", 3, true}}));
       // Leaves the three channel events declared and the Any event not, as in the failed
       // subscription tests above.
       fake::settings ().subscribe_ok = false;
       radar_service_up (p);
     },
     {"undeclare(9)", "undeclare(10)", "undeclare(11)", "dbus_deinit"}},
    {"AfterARebuild",
     [] (RadarFailurePlugin *p) {
       // Code 0 alone gives one reason and the slots 3, 4, 5 and 0. The signal with code 1 then
       // falls outside the tables and starts a rebuild for two reasons, whose slots are 4 and 5
       // for the failures, 6 and 7 for the pair, 0 and 1 for Any. The destruction must name these
       // and none of the earlier ones.
       fake::set_status (fake::status ({{"Saturation", 0, true}}));
       radar_service_up (p);
       fake::set_status (fake::status ({{"Saturation", 0, true}, {"Blockage", 1, false}}));
       // g_variant_new returns a floating reference; sinking it makes it one that g_autoptr may
       // drop.
       g_autoptr (GVariant) parameters = g_variant_ref_sink (g_variant_new ("(isb)", 1, "Blockage", TRUE));
       radar_handle_signal (p, 1, parameters);
     },
     {"undeclare(4)", "undeclare(5)", "undeclare(6)", "undeclare(7)", "undeclare(0)", "undeclare(1)",
      "dbus_deinit"}},
    {"AfterAShutDown",
     [] (RadarFailurePlugin *p) {
       fake::set_status (fake::status ({{"Saturation", 3, true}}));
       radar_service_up (p);
       // The shut-down has withdrawn everything already, so the destruction must not withdraw a
       // second time.
       radar_service_down (p);
     },
     {"dbus_deinit"}},
};

class DestroyTest : public PluginTest, public testing::WithParamInterface<DestroyPlan> {};

TEST_P (DestroyTest, WithdrawsAndReleasesEverythingBeforeTheHostBindingGoes)
{
  create ();
  GetParam ().setup (plugin_);
  fake::clear_calls ();
  /* By the time the binding goes, the dictionary must be released too. */
  int alive_at_deinit = -1;
  // Counts the live replies at the very moment of the call; a count taken after plugin_destroy
  // could not tell whether the dictionary went before or after the binding. The start value -1
  // shows a "dbus_deinit" that never came.
  fake::settings ().on_call = [&alive_at_deinit] (const std::string &call) {
    if (call == "dbus_deinit")
      alive_at_deinit = fake::replies_alive ();
  };

  plugin_destroy (plugin_);
  // Keeps TearDown from destroying the plugin again. TearDown then skips its own check for
  // leftover declarations, so the test makes it below.
  plugin_ = nullptr;
  // The hook refers to a local variable and must not outlive this function.
  fake::settings ().on_call = nullptr;
  // All calls are compared, not host_calls(), whose filter would drop "dbus_deinit".
  EXPECT_THAT (fake::calls (), ElementsAreArray (GetParam ().calls));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (alive_at_deinit, 0);
}

INSTANTIATE_TEST_SUITE_P (States, DestroyTest, testing::ValuesIn (kDestroys),
                          [] (const testing::TestParamInfo<DestroyPlan> &info) { return info.param.name; });

/* Dictionaries with entries the tables cannot hold: each is skipped in every walk with one warning
 * naming it, and the others are served. */
struct SkipPlan {
  const char *name;
  GVariant *(*status) ();
  std::vector<std::string> warnings; /* over start-up and shut-down together */
  // The highest usable code plus one, and at least 1 for a dictionary that is not empty.
  int reason_count;
  std::map<int, int> slots;
  // Names the tampering and scene-change slots even when no Saturation entry declared them: the
  // withdrawal covers the pair whenever there are tables.
  std::vector<std::string> down;
};
void PrintTo (const SkipPlan &plan, std::ostream *out) { *out << plan.name; }

const SkipPlan kSkips[] = {
    {"NegativeCode",
     [] {
       // The skipped entry comes first and must not stop the walk. Saturation at 0 gives one
       // reason, so its slots are 1 + 2 + 0 = 3, the pair 4 and 5, and Any 0.
       return fake::status ({{"Blockage", -1, true}, {"Saturation", 0, false}});
     },
     {"WARNING: Ignoring failure reason \"Blockage\": code -1 out of range"},
     1,
     {{3, 1}, {4, 2}, {5, 3}, {0, 4}},
     {"undeclare(3)", "undeclare(4)", "undeclare(5)", "undeclare(0)"}},
    {"SmallestCode",
     [] {
       // The lowest 32-bit value. Interference at 2 gives three reasons and slot 3 + 2 + 2 = 7;
       // with no Saturation the pair 8 and 9 is not declared, yet the shut-down names it.
       return fake::status ({{"Interference", 2, true}, {"Blockage", G_MININT32, true}});
     },
     {"WARNING: Ignoring failure reason \"Blockage\": code -2147483648 out of range"},
     3,
     {{7, 1}, {2, 2}},
     {"undeclare(7)", "undeclare(8)", "undeclare(9)", "undeclare(2)"}},
    {"CodeJustBeyondTheTables",
     [] {
       // The first code too large: it would make 1073741823 reasons, and the last slot, 2 x
       // 1073741823 + 3 = 2147483649, no longer fits an int. One code less ends at 2147483647,
       // which just fits.
       return fake::status ({{"Jam", 1073741822, true}, {"Saturation", 1, true}});
     },
     {"WARNING: Ignoring failure reason \"Jam\": code 1073741822 out of range"},
     2,
     {{5, 1}, {6, 2}, {7, 3}, {1, 4}},
     {"undeclare(5)", "undeclare(6)", "undeclare(7)", "undeclare(1)"}},
    {"LargestCode",
     [] {
       // Here even the reason count, code plus one, would overflow an int, so the range has to be
       // checked before the addition.
       return fake::status ({{"Saturation", 0, true}, {"Jam", G_MAXINT32, false}});
     },
     {"WARNING: Ignoring failure reason \"Jam\": code 2147483647 out of range"},
     1,
     {{3, 1}, {4, 2}, {5, 3}, {0, 4}},
     {"undeclare(3)", "undeclare(4)", "undeclare(5)", "undeclare(0)"}},
    {"UnexpectedTypes",
     [] {
       // Only an entry of exactly type "(ib)" is used, so a wrong second member, a bare integer
       // and an extra member are all refused. Their codes 4, 5 and 6 must not raise the reason
       // count either: Blockage at 1 alone sets it to 2.
       return fake::status_of ({{"Odd", g_variant_new ("(ii)", 4, 1)},
                                {"Blockage", g_variant_new ("(ib)", 1, TRUE)},
                                {"Bare", g_variant_new_int32 (5)},
                                {"Long", g_variant_new ("(ibs)", 6, TRUE, "x")}});
     },
     {"WARNING: Ignoring failure reason \"Odd\": unexpected type '(ii)'",
      "WARNING: Ignoring failure reason \"Bare\": unexpected type 'i'",
      "WARNING: Ignoring failure reason \"Long\": unexpected type '(ibs)'"},
     2,
     {{5, 1}, {1, 2}},
     {"undeclare(5)", "undeclare(6)", "undeclare(7)", "undeclare(1)"}},
    {"NothingUsable",
     [] {
       // The dictionary is not empty, so the count is 1 although no entry gave a code. Nothing is
       // declared, and the shut-down names just the pair, 2 x 1 + 2 = 4 and 5.
       return fake::status_of ({{"Odd", g_variant_new ("(ii)", 4, 1)}});
     },
     {"WARNING: Ignoring failure reason \"Odd\": unexpected type '(ii)'"},
     1,
     {},
     {"undeclare(4)", "undeclare(5)"}},
};

class SkipTest : public PluginTest, public testing::WithParamInterface<SkipPlan> {};

TEST_P (SkipTest, SkipsWhatTheTablesCannotHoldAndServesTheRest)
{
  const SkipPlan &plan = GetParam ();
  create ();
  up (plan.status ());
  EXPECT_EQ (plugin_->registered, 1);
  EXPECT_EQ (plugin_->reason_count, plan.reason_count);
  EXPECT_EQ (fake::slots (), plan.slots);

  /* The Any pass and the withdrawal skip the same entries without another warning. */
  fake::clear_calls ();
  radar_service_down (plugin_);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAreArray (plan.down));
  // The log was not cleared after the start-up, so a warning repeated by a later walk would show
  // up here as an extra line.
  EXPECT_THAT (log_lines (), ElementsAreArray (plan.warnings));
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Entries, SkipTest, testing::ValuesIn (kSkips),
                          [] (const testing::TestParamInfo<SkipPlan> &info) { return info.param.name; });

/* Lowers the address space limit to a little above what the process maps now, so that tables of
 * many GiB cannot be had whatever the machine's memory and overcommit policy; restores it after. */
class AddressSpaceCap {
public:
  // headroom is in bytes, on top of what is mapped now. Check ok() before relying on the cap: it
  // is false when a limit or the current size could not be read or the new limit was refused.
  explicit AddressSpaceCap (rlim_t headroom)
  {
    ok_ = getrlimit (RLIMIT_AS, &saved_) == 0;
    // The first number in statm is the size of the whole address space in pages, which is what
    // RLIMIT_AS limits.
    std::ifstream statm ("/proc/self/statm");
    unsigned long long pages = 0;
    ok_ = ok_ && static_cast<bool> (statm >> pages);
    rlimit cap = saved_;
    // For example, 50000 pages of 4096 bytes plus 512 MiB make 204800000 + 536870912 = 741670912
    // bytes. Only the soft limit changes, so the destructor may raise it again without privileges.
    cap.rlim_cur = pages * static_cast<rlim_t> (sysconf (_SC_PAGESIZE)) + headroom;
    // A soft limit already lower than that is kept: the cap must tighten the limit, not loosen it.
    if (saved_.rlim_cur != RLIM_INFINITY && cap.rlim_cur > saved_.rlim_cur)
      cap.rlim_cur = saved_.rlim_cur;
    ok_ = ok_ && setrlimit (RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap ()
  {
    // Without a successful setrlimit there is nothing to restore, and saved_ may not even have
    // been filled.
    if (ok_)
      setrlimit (RLIMIT_AS, &saved_);
  }
  bool ok () const { return ok_; }

private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F (MendTest, TablesThatCannotBeAllocatedFailTheStartUpWithAWarning)
{
  create ();
  /* The largest code the numbering holds: 2 x 1073741822 cells, 8 GiB of states, 32 GiB of
   * contexts. */
  fake::set_status (fake::status ({{"Saturation", 0, true}, {"Jam", 1073741821, false}}));
  {
    // 512 MiB leaves room for ordinary allocations but not for the 8 GiB of states. The block ends
    // right after the start-up, so the checks below run under the old limit again.
    AddressSpaceCap cap (512u << 20);
    ASSERT_TRUE (cap.ok ());
    radar_service_up (plugin_);
  }
  settle ();
  // The tables come before any declaration or subscription, so the read is the only call the host
  // sees.
  EXPECT_THAT (host_calls (), ElementsAre (kRead));
  EXPECT_THAT (log_lines (),
               ElementsAre ("WARNING: Could not allocate the tables for 1073741822 failure reasons",
                            "WARNING: Failed to setup radar failure event"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (plugin_->registered, 0);
  // Back to 0 with the null tables: a count left at 1073741822 would let later code index tables
  // that do not exist.
  EXPECT_EQ (plugin_->reason_count, 0);
  EXPECT_EQ (plugin_->states, nullptr);
  EXPECT_EQ (plugin_->contexts, nullptr);
  EXPECT_EQ (plugin_->failure_status, nullptr);
  EXPECT_EQ (fake::replies_alive (), 0);

  /* The plugin lives on: the next start-up with a status it can hold succeeds. */
  fake::clear_calls ();
  fake::set_status (fake::status ({{"Saturation", 0, true}}));
  radar_service_up (plugin_);
  // Numbering starts at 1, which shows that the failed start-up declared nothing.
  EXPECT_THAT (host_calls (), ElementsAre (kRead, "declare -> 1", "declare -> 2", "declare -> 3", kSubscribe,
                                           "declare -> 4"));
}

/* A signal with a negative code would address cells before the tables. */
struct NegativeSignal {
  const char *name;
  // False starts from an empty dictionary: the plugin is subscribed but has no reasons and no
  // tables.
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
  // No call at all: the signal is neither dispatched nor taken for a code beyond the tables, which
  // would start a new read.
  EXPECT_THAT (host_calls (), IsEmpty ());
  EXPECT_THAT (log_lines (), ElementsAre ("WARNING: Ignoring failure reason \"Blockage\": code " +
                                          std::to_string (c.code) + " out of range"));
  EXPECT_EQ (plugin_->registered, 1);
  EXPECT_EQ (plugin_->reason_count, c.with_tables ? 4 : 0);
  if (c.with_tables) {
    // Four reasons make 2 x 4 cells, Any first and then channel 1. Code -1 would reach cell 4 - 1
    // = 3 in the channel's half, inside the table but belonging to another reason, and code -4
    // cell 0; so all eight are checked.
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

/* Two entries with one code: the first keeps the code's slots and cells. */
struct DuplicatePlan {
  const char *name;
  GVariant *(*status) ();
  const char *warning;
  std::map<int, int> slots;
  // The Any cells 0 to 3, then the channel's 4 to 7; code 3 owns cells 3 and 7.
  std::vector<int> states;
  const char *any_name;
};
void PrintTo (const DuplicatePlan &plan, std::ostream *out) { *out << plan.name; }

const DuplicatePlan kDuplicates[] = {
    {"SaturationAfterAnotherReason",
     [] {
       // Saturation loses the code, and with it the tampering and scene-change pair: slots 10 and
       // 11 stay empty.
       return fake::status ({{"Blockage", 3, true}, {"Saturation", 3, false}});
     },
     "WARNING: Ignoring failure reason \"Saturation\": code 3 is taken by an earlier reason",
     {{9, 1}, {3, 2}},
     {0, 0, 0, 1, 0, 0, 0, 1},
     "Blockage"},
    {"AnotherReasonAfterSaturation",
     [] {
       // The other order: Saturation keeps code 3 and its pair, and Blockage adds nothing.
       return fake::status ({{"Saturation", 3, true}, {"Blockage", 3, false}});
     },
     "WARNING: Ignoring failure reason \"Blockage\": code 3 is taken by an earlier reason",
     {{9, 1}, {10, 2}, {11, 3}, {3, 4}},
     {0, 0, 0, 1, 0, 0, 0, 1},
     "Saturation"},
};

class DuplicateTest : public PluginTest, public testing::WithParamInterface<DuplicatePlan> {};

TEST_P (DuplicateTest, TheFirstEntryOfACodeWins)
{
  const DuplicatePlan &plan = GetParam ();
  create ();
  up (plan.status ());
  EXPECT_THAT (log_lines (), ElementsAre (plan.warning));
  EXPECT_EQ (fake::slots (), plan.slots);
  EXPECT_EQ (fake::declared ().size (), plan.slots.size ());
  // The losing entry's state is false in both plans, so a 0 in cell 3 or 7 would mean that it had
  // overwritten the first.
  EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 8), ElementsAreArray (plan.states));
  EXPECT_EQ (fake::event_at_slot (3)->key ("reason")->value_nice_name, plan.any_name);
  EXPECT_EQ (fake::event_at_slot (9)->key ("reason")->value_nice_name, plan.any_name);

  fake::clear_calls ();
  radar_service_down (plugin_);
  // The same four slots for both plans, since the withdrawal names the pair whether or not it was
  // declared.
  EXPECT_THAT (host_calls (), ElementsAre ("undeclare(9)", "undeclare(10)", "undeclare(11)", "undeclare(3)"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Entries, DuplicateTest, testing::ValuesIn (kDuplicates),
                          [] (const testing::TestParamInfo<DuplicatePlan> &info) { return info.param.name; });

/* The tampering and scene-change events have one slot pair per channel: a second "Saturation"
 * entry must not declare a second pair over the first. */
TEST_F (MendTest, SaturationUnderTwoCodesKeepsTheFirstTamperingPair)
{
  create ();
  up (fake::status ({{"Saturation", 1, true}, {"Saturation", 2, false}}));
  /* reason_count 3: both failure events (6, 7), one tampering pair (8, 9) from the first entry. */
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{6, 1}, {8, 2}, {9, 3}, {7, 4}, {1, 5}, {2, 6}}));
  EXPECT_EQ (fake::declared ().size (), 6u);
  // 1 is the first entry's state; the second entry, which is false, would have given 0.
  EXPECT_EQ (fake::event_at_slot (8)->key ("tampering")->int_value, 1);
  EXPECT_EQ (fake::ask (9, "State"), 1);
  EXPECT_THAT (log_lines (), ElementsAre ("WARNING: Ignoring failure reason \"Saturation\" with code 2 for "
                                          "tampering: an earlier entry declared it"));

  fake::clear_calls ();
  radar_service_down (plugin_);
  EXPECT_THAT (host_calls (), ElementsAre ("undeclare(6)", "undeclare(7)", "undeclare(8)", "undeclare(9)",
                                           "undeclare(1)", "undeclare(2)"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

TEST_F (MendTest, SceneChangeStateAnswersTheCurrentSaturationState)
{
  start (fake::status ({{"Saturation", 3, true}}));
  // Slot 11 is the scene-change event, 2 x 4 + 3. Its "State" is asked for through a callback, so
  // each answer must come from the table as it is then, not from the value at declaration.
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

} // namespace
