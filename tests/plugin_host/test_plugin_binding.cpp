/* The binding of the plugin's calls: a second connection refused, dispatch and withdrawal by slot, and
 * the teardown of deinit. */
#include "host_plugin_fixture.h"
#include "records.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace test_support;

namespace {

TEST_F (HostPluginTest, RefusesASecondConnectionForTheSameChannel)
{
  set_up_connection ();
  EXPECT_FALSE (corvane_plugin_dbus_setup_connection (plugin (), kChannel, radar_bus::kServiceName,
                                                      radar_bus::kObjectPath, radar_bus::kInterface,
                                                      radar_bus::kPropertiesInterface, nullptr));
}

TEST_F (HostPluginTest, DispatchOfAnUnknownSlotFailsWithAnErrorNamingTheSlot)
{
  g_autoptr (GError) error = nullptr;
  const int value = 1;
  GList *values = g_list_append (g_list_append (nullptr, (gpointer) "reason"), (gpointer) &value);

  EXPECT_FALSE (corvane_plugin_dispatch_event_list (plugin (), 42, values, &error));
  ASSERT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_NE (strstr (error->message, "42"), nullptr) << error->message;
  EXPECT_TRUE (lines_of (output_).empty ());
  g_list_free (values);
}

TEST_F (HostPluginTest, DispatchFailsForAWithdrawnEventOrAnUnknownKeyAndWritesNothing)
{
  const int slot = 7;
  const int withdrawn_slot = 8;
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (slot), GINT_TO_POINTER (declare_test_event ()));
  int withdrawn = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (withdrawn_slot), GINT_TO_POINTER (withdrawn));
  ASSERT_TRUE (event_producer_withdraw (producer_, withdrawn));
  size_t written = lines_of (output_).size ();
  const int value = 1;

  struct Case {
    const char *what;
    int slot;
    const char *first_key;
    const char *second_key;
  };
  const Case cases[] = {
      {"withdrawn event", withdrawn_slot, "reason", "disruption"},
      {"unknown key after a known one", slot, "reason", "no-such-key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    g_autoptr (GError) error = nullptr;
    GList *values = nullptr;
    values = g_list_append (values, (gpointer) c.first_key);
    values = g_list_append (values, (gpointer) &value);
    values = g_list_append (values, (gpointer) c.second_key);
    values = g_list_append (values, (gpointer) &value);
    EXPECT_FALSE (corvane_plugin_dispatch_event_list (plugin (), c.slot, values, &error));
    EXPECT_NE (error, nullptr);
    g_list_free (values);
  }
  EXPECT_EQ (lines_of (output_).size (), written);
}

TEST_F (HostPluginTest, DispatchWritesOneUpdateOfTheGivenKeys)
{
  const int slot = 7;
  int id = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (slot), GINT_TO_POINTER (id));
  const int reason = 9;
  const int disruption = 1;
  GList *values = nullptr;
  values = g_list_append (values, (gpointer) "reason");
  values = g_list_append (values, (gpointer) &reason);
  values = g_list_append (values, (gpointer) "disruption");
  values = g_list_append (values, (gpointer) &disruption);
  g_autoptr (GError) error = nullptr;

  ASSERT_TRUE (corvane_plugin_dispatch_event_list (plugin (), slot, values, &error));
  EXPECT_TRUE (corvane_plugin_dispatch_event (plugin (), slot, "disruption", &reason));
  g_list_free (values);

  auto lines = lines_of (output_);
  ASSERT_EQ (lines.size (), 3u);
  auto first = parse_record (lines[1]);
  auto second = parse_record (lines[2]);
  ASSERT_TRUE (first.has_value ()) << lines[1];
  ASSERT_TRUE (second.has_value ()) << lines[2];
  EXPECT_EQ (first->event, "update");
  EXPECT_EQ (first->id, id);
  EXPECT_EQ (first->value ("reason"), "9");
  EXPECT_EQ (first->value ("disruption"), "true");
  EXPECT_EQ (second->keys.size (), 1u);
  EXPECT_EQ (second->value ("disruption"), "true");
}

TEST_F (HostPluginTest, UndeclareWithdrawsTheSlotsEventAndIgnoresAnEmptySlot)
{
  const int slot = 4;
  int id = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (slot), GINT_TO_POINTER (id));

  EXPECT_TRUE (corvane_plugin_undeclare_event (plugin (), 99));
  EXPECT_EQ (lines_of (output_).size (), 1u);
  EXPECT_TRUE (event_producer_is_declared (producer_, id));

  EXPECT_TRUE (corvane_plugin_undeclare_event (plugin (), slot));
  EXPECT_FALSE (event_producer_is_declared (producer_, id));
  EXPECT_FALSE (g_hash_table_contains (plugin ()->events, GINT_TO_POINTER (slot)));
  auto lines = lines_of (output_);
  ASSERT_EQ (lines.size (), 2u);
  auto withdraw = parse_record (lines[1]);
  ASSERT_TRUE (withdraw.has_value ()) << lines[1];
  EXPECT_EQ (withdraw->event, "withdraw");

  EXPECT_TRUE (corvane_plugin_undeclare_event (plugin (), slot));
  EXPECT_EQ (lines_of (output_).size (), 2u);
}

TEST_F (HostPluginTest, DeinitEndsTheWatchAndWithdrawsWhatTheTableStillHolds)
{
  bring_service_up ();
  subscribe ();
  int id = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (0), GINT_TO_POINTER (id));

  ASSERT_TRUE (corvane_plugin_dbus_deinit (&plugin_.base));
  EXPECT_EQ (event_producer_count (producer_), 0u);
  EXPECT_EQ (plugin_.base.events, nullptr);
  radar ().emit (5, "Temperature", true);
  radar ().release ();
  drain (connection_);

  EXPECT_EQ (calls_, std::vector<std::string> ({"up"}));
  EXPECT_TRUE (delivered_.empty ());
}

TEST_F (HostPluginTest, DeinitRunsNoSourceOfTheMainContext)
{
  bring_service_up ();
  subscribe ();
  bool ran = false;
  guint idle = g_idle_add (
      [] (gpointer data) -> gboolean {
        *static_cast<bool *> (data) = true;
        return G_SOURCE_CONTINUE;
      },
      &ran);

  ASSERT_TRUE (corvane_plugin_dbus_deinit (&plugin_.base));
  EXPECT_FALSE (ran) << "a source ran inside the teardown";
  g_source_remove (idle);
  drain (connection_); /* the library's destroy notifies run now, outside the teardown */
}

} // namespace
