/* The shut-down: the withdrawal order, the releases, after a failed subscription, at plugin_destroy
 * without a service-down, and the service coming and going. */
#include "plugin_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

struct ShutdownPlan {
  const char *name;
  GVariant *(*status) (); /* NULL: the plugin was only created */
  std::vector<std::string> calls;
  int reason_count;             /* kept afterwards */
  bool subscribe_fails = false; /* the start-up before declared the channel's events, then failed */
};
void PrintTo (const ShutdownPlan &plan, std::ostream *out) { *out << plan.name; }

const ShutdownPlan kPlans[] = {
    {"UnregisteredCallsNothing", nullptr, {}, 0},
    {"EmptyDictionaryWithdrawsNothing", [] { return fake::status ({}); }, {}, 0},
    {"SaturationOnlyWithdrawsChannelTamperingSceneChangeThenAny",
     [] {
       return fake::status ({{"Saturation", 3, true}});
     },
     {"undeclare(9)", "undeclare(10)", "undeclare(11)", "undeclare(3)"},
     4},
    {"CodesZeroAndFiveWithdrawInDictionaryOrder",
     [] {
       return fake::status ({{"Blockage", 0, false}, {"Interference", 5, false}});
     },
     {"undeclare(8)", "undeclare(13)", "undeclare(14)", "undeclare(15)", "undeclare(0)", "undeclare(5)"},
     6},
    {"TheStatesMakeNoDifference",
     [] {
       return fake::status ({{"Blockage", 0, true}, {"Interference", 5, true}});
     },
     {"undeclare(8)", "undeclare(13)", "undeclare(14)", "undeclare(15)", "undeclare(0)", "undeclare(5)"},
     6},
    {"ReverseDictionaryOrderWithdrawsInThatOrder",
     [] {
       return fake::status ({{"Interference", 5, false}, {"Saturation", 0, true}});
     },
     {"undeclare(13)", "undeclare(8)", "undeclare(14)", "undeclare(15)", "undeclare(5)", "undeclare(0)"},
     6},
    {"AfterAFailedSubscriptionWithdrawsTheChannelsDeclarations",
     [] {
       return fake::status ({{"Saturation", 3, true}});
     },
     {"undeclare(9)", "undeclare(10)", "undeclare(11)"},
     4,
     true},
};

class ShutdownPlanTest : public PluginTest, public testing::WithParamInterface<ShutdownPlan> {};

TEST_P (ShutdownPlanTest, WithdrawsAndReleasesAsPlanned)
{
  const ShutdownPlan &plan = GetParam ();
  fake::settings ().subscribe_ok = !plan.subscribe_fails;
  if (plan.status != nullptr)
    start (plan.status ());
  else
    create ();
  EXPECT_EQ (plugin_->registered, plan.status != nullptr && !plan.subscribe_fails ? 1 : 0);

  radar_service_down (plugin_);
  settle ();

  EXPECT_THAT (host_calls (), ElementsAreArray (plan.calls));
  EXPECT_THAT (fake::logs (), IsEmpty ());
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (plugin_->registered, 0);
  EXPECT_EQ (plugin_->failure_status, nullptr);
  EXPECT_EQ (plugin_->states, nullptr);
  EXPECT_EQ (plugin_->contexts, nullptr);
  EXPECT_EQ (plugin_->reason_count, plan.reason_count);
  EXPECT_EQ (plugin_->channel_count, 1);
  EXPECT_EQ (fake::replies_alive (), 0);

  fake::clear_calls ();
  radar_service_down (plugin_);
  EXPECT_THAT (fake::calls (), IsEmpty ());
  EXPECT_EQ (plugin_->reason_count, plan.reason_count);
}

INSTANTIATE_TEST_SUITE_P (Plans, ShutdownPlanTest, testing::ValuesIn (kPlans),
                          [] (const testing::TestParamInfo<ShutdownPlan> &info) { return info.param.name; });

using ShutdownTest = PluginTest;

TEST_F (ShutdownTest, EveryFailureEventIsWithdrawnBeforeItsContextIsReleased)
{
  start (fake::status ({{"Blockage", 0, true}, {"Saturation", 2, true}}));
  /* At each withdrawal, every event still declared must still answer from live memory. */
  std::vector<std::string> answers;
  fake::settings ().on_call = [&answers] (const std::string &call) {
    if (call.rfind ("undeclare", 0) == 0)
      for (const auto &answer : fake::ask_all ())
        answers.push_back (answer);
  };
  radar_service_down (plugin_);
  fake::settings ().on_call = nullptr;
  EXPECT_THAT (answers, testing::Each (testing::EndsWith ("=1")));
  EXPECT_FALSE (answers.empty ());
}

/* What one service-up declares and one service-down withdraws for a status. */
struct Cycle {
  GVariant *(*status) ();
  std::vector<std::string> up;
  std::vector<std::string> down;
};

TEST_F (ShutdownTest, TheServiceComesAndGoesManyTimes)
{
  const Cycle cycles[] = {
      {[] {
         return fake::status ({{"Saturation", 3, true}});
       },
       {kRead, "declare", "declare", "declare", kSubscribe, "declare"},
       {"undeclare(9)", "undeclare(10)", "undeclare(11)", "undeclare(3)"}},
      {[] {
         return fake::status ({{"Blockage", 0, false}, {"Interference", 5, true}});
       },
       {kRead, "declare", "declare", kSubscribe, "declare", "declare"},
       {"undeclare(8)", "undeclare(13)", "undeclare(14)", "undeclare(15)", "undeclare(0)", "undeclare(5)"}},
      {[] { return fake::status ({}); }, {kRead, kSubscribe}, {}},
      {[] { return static_cast<GVariant *> (nullptr); }, {kRead}, {}},
  };
  /* Declaration ids grow; compare the kind of call only. */
  auto shape = [] (std::vector<std::string> calls) {
    for (auto &c : calls)
      if (c.rfind ("declare -> ", 0) == 0)
        c = "declare";
    return calls;
  };

  create ();
  for (int round = 0; round < 40; round++) {
    const Cycle &cycle = cycles[round % G_N_ELEMENTS (cycles)];
    SCOPED_TRACE (round);
    GVariant *status = cycle.status ();
    fake::set_reply (status != nullptr ? g_variant_new ("(v)", status) : nullptr);

    fake::clear_calls ();
    radar_service_up (plugin_);
    settle ();
    EXPECT_THAT (shape (host_calls ()), ElementsAreArray (cycle.up));
    EXPECT_EQ (fake::declared ().size (), fake::slots ().size ());

    /* A change before the service goes: the next round must start from its own read. */
    if (plugin_->registered && plugin_->reason_count > 0) {
      signal (0, "Blockage", true);
      settle ();
    }

    fake::clear_calls ();
    radar_service_down (plugin_);
    settle ();
    EXPECT_THAT (host_calls (), ElementsAreArray (cycle.down));
    EXPECT_THAT (fake::declared (), IsEmpty ());
    EXPECT_EQ (fake::replies_alive (), 0);
    EXPECT_EQ (plugin_->registered, 0);
    EXPECT_EQ (plugin_->states, nullptr);
  }
}

TEST_F (ShutdownTest, AStartUpAfterTheShutDownReadsItsStatesAfresh)
{
  start (fake::status ({{"Saturation", 0, false}, {"Blockage", 1, false}}));
  signal (0, "Saturation", true);
  signal (1, "Blockage", true);
  radar_service_down (plugin_);

  fake::set_status (fake::status ({{"Saturation", 0, false}, {"Blockage", 1, false}}));
  radar_service_up (plugin_);
  settle ();
  ASSERT_EQ (plugin_->reason_count, 2);
  EXPECT_THAT (std::vector<int> (plugin_->states, plugin_->states + 4), ElementsAre (0, 0, 0, 0));
  EXPECT_EQ (fake::ask (7, "State"), 0);
  fake::clear_calls ();
  signal (0, "Saturation", true);
  EXPECT_THAT (host_calls (),
               ElementsAre ("dispatch_list(4, reason=0, disruption=1)", "dispatch(6, tampering=1)",
                            "dispatch(7, State=1)", "dispatch_list(0, reason=0, disruption=1)"));
}

/* plugin_destroy while events are declared: the host did not call the service-down callback. */
struct DestroyPlan {
  const char *name;
  void (*setup) (RadarFailurePlugin *plugin);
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
       fake::settings ().subscribe_ok = false;
       radar_service_up (p);
     },
     {"undeclare(9)", "undeclare(10)", "undeclare(11)", "dbus_deinit"}},
    {"AfterARebuild",
     [] (RadarFailurePlugin *p) {
       fake::set_status (fake::status ({{"Saturation", 0, true}}));
       radar_service_up (p);
       fake::set_status (fake::status ({{"Saturation", 0, true}, {"Blockage", 1, false}}));
       g_autoptr (GVariant) parameters = g_variant_ref_sink (g_variant_new ("(isb)", 1, "Blockage", TRUE));
       radar_handle_signal (p, 1, parameters);
     },
     {"undeclare(4)", "undeclare(5)", "undeclare(6)", "undeclare(7)", "undeclare(0)", "undeclare(1)",
      "dbus_deinit"}},
    {"AfterAShutDown",
     [] (RadarFailurePlugin *p) {
       fake::set_status (fake::status ({{"Saturation", 3, true}}));
       radar_service_up (p);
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
  fake::settings ().on_call = [&alive_at_deinit] (const std::string &call) {
    if (call == "dbus_deinit")
      alive_at_deinit = fake::replies_alive ();
  };

  plugin_destroy (plugin_);
  plugin_ = nullptr;
  fake::settings ().on_call = nullptr;
  EXPECT_THAT (fake::calls (), ElementsAreArray (GetParam ().calls));
  EXPECT_THAT (fake::declared (), IsEmpty ());
  EXPECT_EQ (alive_at_deinit, 0);
}

INSTANTIATE_TEST_SUITE_P (States, DestroyTest, testing::ValuesIn (kDestroys),
                          [] (const testing::TestParamInfo<DestroyPlan> &info) { return info.param.name; });

} // namespace
