/* The start-up: the status read and its type tests, the sizing and declaration passes (entries the
 * tables cannot hold, codes taken twice, tables that cannot be had), the Any pass, the
 * subscription, and what each failure logs and leaves behind. */
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "plugin_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// What a value callback must return right after the start-up: the slot picks the event, the key
// picks the field, and the stored state is read back as an int, so true is 1.
struct Answer {
  int slot;
  const char *key;
  int value;
};

// One row of the start-up table: the upper fields script the fake host, the lower ones are
// compared with what the plugin did and kept. The slots follow one rule. With N as reason_count, a
// reason's event for channel 1 sits at (N + 2) + code, tampering at (N + 2) + N, scene change one
// above that, and the Any event at the bare code. N = 4 and code 3 give 9, 10, 11 and 3.
struct StartupPlan {
  const char *name;
  // A function rather than a ready variant, so that the reply is built when the test runs and no
  // row holds a reference of its own.
  GVariant *(*reply) (); /* NULL result: the read fails */
  // Left empty, a failing read carries no message and the plugin's warning ends in a dash.
  std::optional<std::string> property_error;
  bool subscribe_ok;
  std::optional<std::string> subscribe_error;
  std::vector<std::string> calls; /* host calls, in order */
  std::map<int, int> slots;       /* slot -> declaration id afterwards */
  std::vector<std::string> logs;
  // 1 after a read and a subscription that both succeed, which includes an empty dictionary; 0
  // after a failure of either.
  int registered;
  // The highest code plus one, not the number of entries: codes 0 and 5 give 6. It is 0 for an
  // empty dictionary and after a failed read.
  int reason_count;
  // Holds 2 * reason_count cells, first those of the channel events, then those of the Any events,
  // both indexed by code. Code 3 of 4 uses cells 3 and 4 + 3 = 7; a failed subscription leaves the
  // second half at zero.
  std::vector<int> states;     /* empty: no table */
  bool stored;                 /* the dictionary is kept in failure_status */
  std::vector<Answer> answers; /* value callbacks right after the start-up */
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// bytes of the struct.
void PrintTo (const StartupPlan &plan, std::ostream *out) { *out << plan.name; }

// Code 3 alone makes reason_count 4, so codes 0 to 2 get cells but no event. The name "Saturation"
// is what brings the tampering and scene-change events.
GVariant *saturation_only () { return g_variant_new ("(v)", fake::status ({{"Saturation", 3, true}})); }
// The gap between the codes shows that the tables are sized by the highest code, and the opposite
// states show whether each one lands in its own cell.
GVariant *codes_zero_and_five ()
{
  return g_variant_new ("(v)", fake::status ({{"Blockage", 0, true}, {"Interference", 5, false}}));
}

// The ids in "declare -> n" count up with the calls, so a row's calls and slots together fix which
// event was declared when: {9, 1} came before {10, 2}. Ids that follow kSubscribe belong to Any
// events.
const StartupPlan kPlans[] = {
    {"SaturationOnlyDeclaresChannelTamperingSceneChangeThenAny",
     saturation_only,
     {},
     true,
     {},
     {kRead, "declare -> 1", "declare -> 2", "declare -> 3", kSubscribe, "declare -> 4"},
     {{9, 1}, {10, 2}, {11, 3}, {3, 4}},
     {},
     1,
     4,
     {0, 0, 0, 1, 0, 0, 0, 1},
     true,
     {{9, "disruption", 1}, {11, "State", 1}, {3, "disruption", 1}}},
    {"CodesZeroAndFiveSizeSixAndDeclareNothingBetween",
     codes_zero_and_five,
     {},
     true,
     {},
     {kRead, "declare -> 1", "declare -> 2", kSubscribe, "declare -> 3", "declare -> 4"},
     {{8, 1}, {13, 2}, {0, 3}, {5, 4}},
     {},
     1,
     6,
     {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
     true,
     {{8, "disruption", 1}, {13, "disruption", 0}, {0, "disruption", 1}, {5, "disruption", 0}}},
    {"SingleCodeZeroGivesTwoCells",
     [] {
       // The smallest table: reason_count is 1, so the channel event is at 1 + 2 + 0 = 3, the Any
       // event at 0, and there is one state cell for each.
       return g_variant_new ("(v)", fake::status ({{"Blockage", 0, false}}));
     },
     {},
     true,
     {},
     {kRead, "declare -> 1", kSubscribe, "declare -> 2"},
     {{3, 1}, {0, 2}},
     {},
     1,
     1,
     {0, 0},
     true,
     {{3, "disruption", 0}, {0, "disruption", 0}}},
    {"EveryChannelDeclarationComesBeforeAnyInDictionaryOrder",
     [] {
       // The order of the entries differs from the order of the codes. The channel ids follow the
       // entries: Interference at 5 + 2 = 7 is first, Saturation at 5 second with its pair at 8
       // and 9, Blockage at 6 last. The Any ids repeat that order at 2, 0 and 1.
       return g_variant_new (
           "(v)",
           fake::status ({{"Interference", 2, true}, {"Saturation", 0, false}, {"Blockage", 1, true}}));
     },
     {},
     true,
     {},
     {kRead, "declare -> 1", "declare -> 2", "declare -> 3", "declare -> 4", "declare -> 5", kSubscribe,
      "declare -> 6", "declare -> 7", "declare -> 8"},
     {{7, 1}, {5, 2}, {8, 3}, {9, 4}, {6, 5}, {2, 6}, {0, 7}, {1, 8}},
     {},
     1,
     3,
     {0, 1, 1, 0, 1, 1},
     true,
     {{5, "disruption", 0},
      {6, "disruption", 1},
      {7, "disruption", 1},
      {9, "State", 0},
      {1, "disruption", 1}}},
    {"NameDifferingFromSaturationInCaseDeclaresNoTampering",
     [] {
       // The comparison with "Saturation" is exact. This reason gets its own event at 4 + 1 = 5,
       // while slots 6 and 7, which tampering and scene change would take, stay empty.
       return g_variant_new ("(v)", fake::status ({{"saturation", 1, true}}));
     },
     {},
     true,
     {},
     {kRead, "declare -> 1", kSubscribe, "declare -> 2"},
     {{5, 1}, {1, 2}},
     {},
     1,
     2,
     {0, 1, 0, 1},
     true,
     {}},
    {"EmptyDictionarySubscribesAndDeclaresNothing",
     [] { return g_variant_new ("(v)", fake::status ({})); },
     {},
     true,
     {},
     {kRead, kSubscribe},
     {},
     {"DEBUG: Received empty failure state array!"},
     1,
     0,
     {},
     false,
     {}},
    {"EmptyDictionaryWithFailedSubscriptionStaysUnregistered",
     [] { return g_variant_new ("(v)", fake::status ({})); },
     {},
     false,
     {},
     {kRead, kSubscribe},
     {},
     {"DEBUG: Received empty failure state array!",
      "WARNING: Could not setup signal callback RadarFailure: -",
      "WARNING: Failed to setup radar failure event"},
     0,
     0,
     {},
     false,
     {}},
    {"FailedReadLogsTheError",
     [] { return static_cast<GVariant *> (nullptr); },
     "The name is not activatable",
     true,
     {},
     {kRead},
     {},
     {"WARNING: Could not get property FailureStatus: The name is not activatable",
      "WARNING: Failed to setup radar failure event"},
     0,
     0,
     {},
     false,
     {}},
    {"FailedReadWithoutErrorLogsADash",
     [] { return static_cast<GVariant *> (nullptr); },
     {},
     true,
     {},
     {kRead},
     {},
     {"WARNING: Could not get property FailureStatus: -", "WARNING: Failed to setup radar failure event"},
     0,
     0,
     {},
     false,
     {}},
    {"ReplyOfAnotherTupleTypeIsRefused",
     [] { return g_variant_new ("(s)", "Saturation"); },
     {},
     true,
     {},
     {kRead},
     {},
     {"WARNING: Got unexpected failure status result ((s))", "WARNING: Failed to setup radar failure event"},
     0,
     0,
     {},
     false,
     {}},
    {"UnwrappedDictionaryIsRefused",
     [] {
       // The dictionary is right but lacks the "(v)" tuple around it, so the test of the outer
       // type refuses it before the content is looked at.
       return fake::status ({{"Saturation", 3, true}});
     },
     {},
     true,
     {},
     {kRead},
     {},
     {"WARNING: Got unexpected failure status result (a{sv})",
      "WARNING: Failed to setup radar failure event"},
     0,
     0,
     {},
     false,
     {}},
    {"ContentOtherThanADictionaryIsRefused",
     [] {
       // This reply passes the outer "(v)" test and fails on what the variant holds, which is why
       // its warning differs from the two rows before.
       GVariantBuilder builder;
       g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{si}"));
       g_variant_builder_add (&builder, "{si}", "Saturation", 3);
       // Ending the builder also clears it, and the new tuple takes over the floating array, so
       // nothing is left to free here.
       return g_variant_new ("(v)", g_variant_builder_end (&builder));
     },
     {},
     true,
     {},
     {kRead},
     {},
     {"WARNING: Did not get the expected signal (got type 'a{si}')",
      "WARNING: Failed to setup radar failure event"},
     0,
     0,
     {},
     false,
     {}},
    {"FailedSubscriptionKeepsTheChannelDeclarationsAndSkipsAny",
     saturation_only,
     {},
     false,
     "Access denied",
     {kRead, "declare -> 1", "declare -> 2", "declare -> 3", kSubscribe},
     {{9, 1}, {10, 2}, {11, 3}},
     {"WARNING: Could not setup signal callback RadarFailure: Access denied",
      "WARNING: Failed to setup radar failure event"},
     0,
     4,
     {0, 0, 0, 1, 0, 0, 0, 0},
     true,
     {{9, "disruption", 1}}},
};

class StartupPlanTest : public PluginTest, public testing::WithParamInterface<StartupPlan> {};

// The host's answers are scripted before radar_service_up (), because the read, the declarations
// and the subscription all take place during the start-up that it begins.
TEST_P (StartupPlanTest, ReadsDeclaresAndSubscribesAsPlanned)
{
  const StartupPlan &plan = GetParam ();
  create ();
  // Calling the row's function here gives this run a reply of its own; a null result makes the
  // read fail.
  fake::set_reply (plan.reply ());
  fake::settings ().property_error = plan.property_error;
  fake::settings ().subscribe_ok = plan.subscribe_ok;
  fake::settings ().subscribe_error = plan.subscribe_error;

  radar_service_up (plugin_);
  settle ();

  EXPECT_THAT (host_calls (), ElementsAreArray (plan.calls));
  EXPECT_EQ (fake::slots (), plan.slots);
  // The slot map alone would not show an event that was declared and then lost its slot to another
  // one; the count of live declarations does.
  EXPECT_EQ (fake::declared ().size (), plan.slots.size ());
  EXPECT_THAT (log_lines (), ElementsAreArray (plan.logs));
  EXPECT_EQ (plugin_->registered, plan.registered);
  EXPECT_EQ (plugin_->reason_count, plan.reason_count);
  // No cells expected means no allocation at all: both table pointers must be null, not merely
  // unused.
  if (plan.states.empty ()) {
    EXPECT_EQ (plugin_->states, nullptr);
    EXPECT_EQ (plugin_->contexts, nullptr);
  } else {
    // Fatal, since the vector below is built from this pointer.
    ASSERT_NE (plugin_->states, nullptr);
    EXPECT_NE (plugin_->contexts, nullptr);
    // The plugin keeps bare arrays without a length, so the range comes from reason_count: 2 * 4 =
    // 8 cells for a highest code of 3.
    EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 2 * plugin_->reason_count),
                 ElementsAreArray (plan.states));
  }
  // The dictionary stays after a failed subscription too, since the channel declarations made from
  // it are still there to be withdrawn later.
  EXPECT_EQ (plugin_->failure_status != nullptr, plan.stored);
  /* The reply and everything taken out of it are released, but for a dictionary that is kept. */
  EXPECT_EQ (fake::replies_alive (), plan.stored ? 1 : 0);
  // Asking through the callbacks checks that each event is bound to its own cell, which the table
  // contents alone cannot show.
  for (const Answer &a : plan.answers)
    EXPECT_EQ (fake::ask (a.slot, a.key), a.value) << "slot " << a.slot << " " << a.key;
}

// GoogleTest builds the test names from this string, so a row's name must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P (Plans, StartupPlanTest, testing::ValuesIn (kPlans),
                          [] (const testing::TestParamInfo<StartupPlan> &info) { return info.param.name; });

using StartupTest = PluginTest;

TEST_F (StartupTest, DeclarationsCarryTheChannelTheReasonNameAndTheInitialTampering)
{
  // The state of Saturation is true and that of Blockage false, so the initial tampering value of
  // 1 checked below can come from Saturation alone.
  start (fake::status ({{"Blockage", 0, false}, {"Saturation", 3, true}}), 3);
  /* Channel 1 published as 3; reason_count 4: Blockage at 6, Saturation at 9, tampering 10. */
  for (int slot : {6, 9}) {
    // Fatal, because the next line dereferences the event. The slots still use channel 1, while
    // the key carries the published number 3.
    ASSERT_NE (fake::event_at_slot (slot), nullptr) << slot;
    EXPECT_EQ (fake::event_at_slot (slot)->key ("channel")->int_value, 3);
  }
  EXPECT_EQ (fake::event_at_slot (6)->key ("reason")->value_nice_name, "Blockage");
  EXPECT_EQ (fake::event_at_slot (9)->key ("reason")->value_nice_name, "Saturation");
  EXPECT_EQ (fake::event_at_slot (10)->key ("tampering")->int_value, 1);
  EXPECT_EQ (fake::event_at_slot (11)->key ("Source")->int_value, 2);
  // The Any events sit at the bare codes 0 and 3, and they carry channel -1 whatever number the
  // channel is published as.
  for (int slot : {0, 3}) {
    ASSERT_NE (fake::event_at_slot (slot), nullptr) << slot;
    EXPECT_EQ (fake::event_at_slot (slot)->key ("channel")->int_value, -1);
    EXPECT_EQ (fake::event_at_slot (slot)->key ("channel")->value_nice_name, "Any");
  }
  EXPECT_EQ (fake::event_at_slot (0)->key ("reason")->value_nice_name, "Blockage");
  EXPECT_EQ (fake::event_at_slot (3)->key ("reason")->value_nice_name, "Saturation");
}

// Guards the order of two steps: the state goes into its cell first, then the event is declared.
// In the reverse order a host that asks at once would read the zero of a fresh table.
TEST_F (StartupTest, EachStateIsInItsCellBeforeItsEventIsDeclared)
{
  create ();
  // Both states are true so that a cell not yet written, which reads 0, cannot pass for the right
  // answer.
  fake::set_status (fake::status ({{"Blockage", 0, true}, {"Saturation", 1, true}}));
  /* Once each declaration is declared and released, every live callback, the new one included,
   * must answer the true state already stored. */
  std::vector<std::string> seen;
  // The hook holds a reference to the local vector, so it must be taken out again before the test
  // returns.
  fake::settings ().on_call = [&seen] (const std::string &call) {
    if (call == "free")
      for (const auto &answer : fake::ask_all ())
        seen.push_back (answer);
  };
  radar_service_up (plugin_);
  fake::settings ().on_call = nullptr;
  // Each also holds for an empty list, so this check needs the one below, which demands an answer
  // from every event that has a state to ask for.
  EXPECT_THAT (seen, testing::Each (testing::EndsWith ("=1")));
  /* reason_count 2: channel events 1 (Blockage), 2 (Saturation), 3 tampering, 4 scene change;
   * Any events 5 and 6. */
  for (const char *answer :
       {"1/disruption=1", "2/disruption=1", "4/State=1", "5/disruption=1", "6/disruption=1"})
    EXPECT_THAT (seen, testing::Contains (answer));
}

// A failed read must not leave the sizes of the run before, or later code would index tables that
// are gone with a count that is still set.
TEST_F (StartupTest, AFailedReadLeavesReasonCountAtZeroAfterAnEarlierStartUp)
{
  start (fake::status ({{"Saturation", 3, false}}));
  radar_service_down (plugin_);
  // Shutting down keeps the count at 4, so the 0 checked below can come from the failed start-up
  // alone.
  EXPECT_EQ (plugin_->reason_count, 4);

  fake::set_reply (nullptr);
  radar_service_up (plugin_);
  settle ();
  EXPECT_EQ (plugin_->reason_count, 0);
  EXPECT_EQ (plugin_->registered, 0);
  EXPECT_EQ (plugin_->failure_status, nullptr);
  EXPECT_EQ (plugin_->states, nullptr);
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

TEST_F (StartupTest, ASecondChannelStartUpIsNotTriedAfterAFailure)
{
  create ();
  fake::set_reply (nullptr);
  plugin_->channel_count = 2; /* the loop must stop at the first failure */
  radar_service_up (plugin_);
  // The second channel exists for the one call above; the count goes back at once so that the
  // later steps and the teardown see a single channel.
  plugin_->channel_count = 1;
  // A second channel's start-up would begin with a read of its own and show up here as another
  // kRead.
  EXPECT_THAT (host_calls (), ElementsAre (kRead));
}

// After a failed subscription the plugin counts as unregistered but still holds channel events.
// The next start-up must withdraw them before it declares the same slots again, or the old events
// could no longer be reached.
TEST_F (StartupTest, StartUpOverAFailedSubscriptionWithdrawsItsDeclarationsFirst)
{
  create ();
  fake::settings ().subscribe_ok = false;
  up (fake::status ({{"Saturation", 3, true}}));
  ASSERT_EQ (plugin_->registered, 0);
  // Slots 9, 10 and 11, declared before the subscription was tried.
  ASSERT_EQ (fake::declared ().size (), 3u);

  fake::settings ().subscribe_ok = true;
  fake::clear_calls ();
  radar_service_up (plugin_);
  settle ();
  /* No Any event was declared by the failed start-up, so none is withdrawn. */
  EXPECT_THAT (host_calls (),
               ElementsAre ("undeclare(9)", "undeclare(10)", "undeclare(11)", kRead, "declare -> 4",
                            "declare -> 5", "declare -> 6", kSubscribe, "declare -> 7"));
  // The slots are the same as in a first start-up, but the ids go on at 4, which proves that the
  // events are new ones.
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{9, 4}, {10, 5}, {11, 6}, {3, 7}}));
  // Four and not seven: the three events of the failed start-up are gone.
  EXPECT_EQ (fake::declared ().size (), 4u);
  EXPECT_EQ (plugin_->registered, 1);
  // The dictionary that the failed start-up had kept was released when the new one took its place.
  EXPECT_EQ (fake::replies_alive (), 1);
}

/* Dictionaries with entries the tables cannot hold: each is skipped in every walk with one warning
 * naming it, and the others are served. */
struct SkipPlan {
  const char *name;
  GVariant *(*status) ();
  std::vector<std::string> warnings; /* over start-up and shut-down together */
  // Skipped entries do not count towards the size: Blockage with code 1 next to an unusable code 6
  // gives 2.
  int reason_count;
  std::map<int, int> slots;
  // The calls of the shut-down. The tampering and scene-change slots are listed in each row, even
  // where nothing was declared there.
  std::vector<std::string> down;
};
void PrintTo (const SkipPlan &plan, std::ostream *out) { *out << plan.name; }

const SkipPlan kSkips[] = {
    {"NegativeCode",
     [] {
       // The bad entry comes first, so the walk must go on past it to reach Saturation.
       return fake::status ({{"Blockage", -1, true}, {"Saturation", 0, false}});
     },
     {"WARNING: Ignoring failure reason \"Blockage\": code -1 out of range"},
     1,
     {{3, 1}, {4, 2}, {5, 3}, {0, 4}},
     {"undeclare(3)", "undeclare(4)", "undeclare(5)", "undeclare(0)"}},
    {"SmallestCode",
     [] {
       // The highest usable code is 2, so reason_count is 3. There is no Saturation here, yet
       // slots 8 and 9 are still passed to the withdrawal.
       return fake::status ({{"Interference", 2, true}, {"Blockage", G_MININT32, true}});
     },
     {"WARNING: Ignoring failure reason \"Blockage\": code -2147483648 out of range"},
     3,
     {{7, 1}, {2, 2}},
     {"undeclare(7)", "undeclare(8)", "undeclare(9)", "undeclare(2)"}},
    {"CodeJustBeyondTheTables",
     [] {
       // One more than the highest code that fits. For code 1073741821 reason_count is 1073741822
       // and the scene-change slot is 1073741824 + 1073741823 = 2147483647, the largest int; with
       // this code that sum would overflow.
       return fake::status ({{"Jam", 1073741822, true}, {"Saturation", 1, true}});
     },
     {"WARNING: Ignoring failure reason \"Jam\": code 1073741822 out of range"},
     2,
     {{5, 1}, {6, 2}, {7, 3}, {1, 4}},
     {"undeclare(5)", "undeclare(6)", "undeclare(7)", "undeclare(1)"}},
    {"LargestCode",
     [] {
       // Adding one to this code for the size would itself overflow an int, so the range must be
       // tested before the addition.
       return fake::status ({{"Saturation", 0, true}, {"Jam", G_MAXINT32, false}});
     },
     {"WARNING: Ignoring failure reason \"Jam\": code 2147483647 out of range"},
     1,
     {{3, 1}, {4, 2}, {5, 3}, {0, 4}},
     {"undeclare(3)", "undeclare(4)", "undeclare(5)", "undeclare(0)"}},
    {"UnexpectedTypes",
     [] {
       // Blockage alone has the accepted type "(ib)". The others differ in the second member, lack
       // the tuple or have a member too many, and their codes 4 to 6 do not enlarge the tables:
       // reason_count is 1 + 1 = 2.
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
       // A dictionary with entries but none usable differs from an empty one: reason_count is 1,
       // not 0, so the pair withdrawn at shut-down is at 3 + 1 = 4 and 5.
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
  // A skipped entry is no failure: the start-up still ends registered.
  EXPECT_EQ (plugin_->registered, 1);
  EXPECT_EQ (plugin_->reason_count, plan.reason_count);
  EXPECT_EQ (fake::slots (), plan.slots);

  /* The Any pass and the withdrawal skip the same entries without another warning. */
  fake::clear_calls ();
  radar_service_down (plugin_);
  settle ();
  EXPECT_THAT (host_calls (), ElementsAreArray (plan.down));
  // Read after the shut-down on purpose: a warning repeated by the withdrawal walk would make the
  // list longer than planned.
  EXPECT_THAT (log_lines (), ElementsAreArray (plan.warnings));
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Entries, SkipTest, testing::ValuesIn (kSkips),
                          [] (const testing::TestParamInfo<SkipPlan> &info) { return info.param.name; });

/* Lowers the address space limit to a little above what the process maps now, so that tables of
 * many GiB cannot be had whatever the machine's memory and overcommit policy; restores it after. */
class AddressSpaceCap {
public:
  // The headroom is in bytes and comes on top of what is mapped at this moment, so the cap must be
  // created right before the allocation under test.
  explicit AddressSpaceCap (rlim_t headroom)
  {
    ok_ = getrlimit (RLIMIT_AS, &saved_) == 0;
    std::ifstream statm ("/proc/self/statm");
    unsigned long long pages = 0;
    // The first field of statm is the total program size in pages, which is the quantity that
    // RLIMIT_AS limits.
    ok_ = ok_ && static_cast<bool> (statm >> pages);
    // Starting from the saved limits keeps the hard limit as it was; lowering it could not be
    // undone by an unprivileged process.
    rlimit cap = saved_;
    // With 100000 pages of 4096 bytes and a headroom of 512 MiB this is 409600000 + 536870912 =
    // 946470912 bytes.
    cap.rlim_cur = pages * static_cast<rlim_t> (sysconf (_SC_PAGESIZE)) + headroom;
    // An existing soft limit that is tighter stays in force: the class lowers the limit and does
    // not raise it.
    if (saved_.rlim_cur != RLIM_INFINITY && cap.rlim_cur > saved_.rlim_cur)
      cap.rlim_cur = saved_.rlim_cur;
    ok_ = ok_ && setrlimit (RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap ()
  {
    // If the cap was not set there is nothing to undo, and saved_ may not even have been filled.
    if (ok_)
      setrlimit (RLIMIT_AS, &saved_);
  }
  bool ok () const { return ok_; }

private:
  rlimit saved_{};
  bool ok_ = false;
};

// The allocation of the tables must be able to fail without ending the process, and before any
// event is declared, so that nothing has to be withdrawn.
TEST_F (StartupTest, TablesThatCannotBeAllocatedFailTheStartUpWithAWarning)
{
  create ();
  /* The largest code the numbering holds: 2 x 1073741822 cells, 8 GiB of states, 32 GiB of
   * contexts. */
  fake::set_status (fake::status ({{"Saturation", 0, true}, {"Jam", 1073741821, false}}));
  {
    // 512 MiB is far below the 8 GiB that the states need. The block ends the cap before the
    // checks, which allocate memory themselves.
    AddressSpaceCap cap (512u << 20);
    ASSERT_TRUE (cap.ok ());
    radar_service_up (plugin_);
  }
  settle ();
  // The read is the sole host call: the tables come before the first declaration and the
  // subscription.
  EXPECT_THAT (host_calls (), ElementsAre (kRead));
  EXPECT_THAT (log_lines (),
               ElementsAre ("WARNING: Could not allocate the tables for 1073741822 failure reasons",
                            "WARNING: Failed to setup radar failure event"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (plugin_->registered, 0);
  EXPECT_EQ (plugin_->reason_count, 0);
  EXPECT_EQ (plugin_->states, nullptr);
  EXPECT_EQ (plugin_->contexts, nullptr);
  EXPECT_EQ (plugin_->failure_status, nullptr);
  // With no tables the dictionary has no use, so it is released as well instead of being kept as
  // after a failed subscription.
  EXPECT_EQ (fake::replies_alive (), 0);

  /* The plugin lives on: the next start-up with a status it can hold succeeds. */
  fake::clear_calls ();
  fake::set_status (fake::status ({{"Saturation", 0, true}}));
  radar_service_up (plugin_);
  EXPECT_THAT (host_calls (), ElementsAre (kRead, "declare -> 1", "declare -> 2", "declare -> 3", kSubscribe,
                                           "declare -> 4"));
}

/* Two entries with one code: the first keeps the code's slots and cells. */
struct DuplicatePlan {
  const char *name;
  GVariant *(*status) ();
  const char *warning;
  std::map<int, int> slots;
  std::vector<int> states;
  // The name expected on both events of code 3, the Any event at slot 3 and the channel event at
  // slot 9.
  const char *any_name;
};
void PrintTo (const DuplicatePlan &plan, std::ostream *out) { *out << plan.name; }

const DuplicatePlan kDuplicates[] = {
    {"SaturationAfterAnotherReason",
     [] {
       // Saturation loses its code here and with it the tampering pair: slots 10 and 11 stay
       // empty.
       return fake::status ({{"Blockage", 3, true}, {"Saturation", 3, false}});
     },
     "WARNING: Ignoring failure reason \"Saturation\": code 3 is taken by an earlier reason",
     {{9, 1}, {3, 2}},
     {0, 0, 0, 1, 0, 0, 0, 1},
     "Blockage"},
    {"AnotherReasonAfterSaturation",
     [] {
       // The reverse order: Saturation keeps the code and its pair. In both rows the first state
       // is true and the second false, so an overwritten cell would read 0.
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
  // Eight cells: twice the reason_count of 3 + 1.
  EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 8), ElementsAreArray (plan.states));
  EXPECT_EQ (fake::event_at_slot (3)->key ("reason")->value_nice_name, plan.any_name);
  EXPECT_EQ (fake::event_at_slot (9)->key ("reason")->value_nice_name, plan.any_name);

  fake::clear_calls ();
  radar_service_down (plugin_);
  // Both rows expect the same calls: each slot once in spite of two entries, and 10 and 11 whether
  // or not they were declared.
  EXPECT_THAT (host_calls (), ElementsAre ("undeclare(9)", "undeclare(10)", "undeclare(11)", "undeclare(3)"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Entries, DuplicateTest, testing::ValuesIn (kDuplicates),
                          [] (const testing::TestParamInfo<DuplicatePlan> &info) { return info.param.name; });

/* The tampering and scene-change events have one slot pair per channel: a second "Saturation"
 * entry must not declare a second pair over the first. */
TEST_F (StartupTest, SaturationUnderTwoCodesKeepsTheFirstTamperingPair)
{
  create ();
  // The states differ, so the two values of 1 checked below must come from the entry with code 1.
  up (fake::status ({{"Saturation", 1, true}, {"Saturation", 2, false}}));
  /* reason_count 3: both failure events (6, 7), one tampering pair (8, 9) from the first entry. */
  EXPECT_EQ (fake::slots (), (std::map<int, int>{{6, 1}, {8, 2}, {9, 3}, {7, 4}, {1, 5}, {2, 6}}));
  EXPECT_EQ (fake::declared ().size (), 6u);
  EXPECT_EQ (fake::event_at_slot (8)->key ("tampering")->int_value, 1);
  EXPECT_EQ (fake::ask (9, "State"), 1);
  EXPECT_THAT (log_lines (), ElementsAre ("WARNING: Ignoring failure reason \"Saturation\" with code 2 for "
                                          "tampering: an earlier entry declared it"));

  fake::clear_calls ();
  radar_service_down (plugin_);
  // The withdrawal takes the failure events first and the pair after them, whereas the start-up
  // declared the pair between 6 and 7.
  EXPECT_THAT (host_calls (), ElementsAre ("undeclare(6)", "undeclare(7)", "undeclare(8)", "undeclare(9)",
                                           "undeclare(1)", "undeclare(2)"));
  EXPECT_THAT (fake::declared (), IsEmpty ());
}

} // namespace
