/* Property reads against a private bus: the reply as it came, the errors, and the hold-off after a
 * timeout. */
#include "host_plugin_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace test_support;

namespace {

TEST_F (HostPluginTest, ReadsThePropertyAndHandsBackTheReplyAsItCame)
{
  bring_service_up ();
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
      plugin (), kChannel, g_variant_new ("(ss)", radar_bus::kInterface, radar_bus::kFailureStatus), &error);

  ASSERT_NE (reply, nullptr) << error->message;
  ASSERT_TRUE (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(v)")));
  g_autoptr (GVariant) status = nullptr;
  g_variant_get (reply, "(v)", &status);
  g_autoptr (GVariant) expected = radar ().status ();
  EXPECT_TRUE (g_variant_equal (status, expected));
}

TEST_F (HostPluginTest, PropertyReadFailsWithAnErrorWhenNothingAnswers)
{
  struct Case {
    const char *what;
    int channel;
    bool service_up;
    const char *property;
    GQuark domain;
    int code;
  };
  const Case cases[] = {
      {"service down", kChannel, false, radar_bus::kFailureStatus, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED},
      {"unknown channel", 2, true, radar_bus::kFailureStatus, G_IO_ERROR, G_IO_ERROR_NOT_FOUND},
      {"unknown property", kChannel, true, "NoSuchProperty", G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS},
  };
  set_up_connection ();
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    if (c.service_up && calls_.empty ()) {
      radar ().own ();
      ASSERT_TRUE (run_until ([&] { return !calls_.empty (); }));
    }
    g_autoptr (GError) error = nullptr;
    g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
        plugin (), c.channel, g_variant_new ("(ss)", radar_bus::kInterface, c.property), &error);
    EXPECT_EQ (reply, nullptr);
    EXPECT_TRUE (g_error_matches (error, c.domain, c.code))
        << (error != nullptr ? error->message : "no error");
  }
}

TEST_F (HostPluginTest, AnOwnerThatLetAReadTimeOutIsNotAskedAgainUntilTheHoldOffOrANewOwner)
{
  host_.call_timeout_ms = 300;
  radar ().set_reply (Reply::kNormal, Answer::kNever);
  bring_service_up ();
  auto read = [&] (GError **error) {
    g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
        plugin (), kChannel, g_variant_new ("(ss)", radar_bus::kInterface, radar_bus::kFailureStatus), error);
    return reply != nullptr;
  };
  auto reads_become = [&] (int count) {
    guint tick = g_timeout_add (
        5, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = run_until ([&] { return radar ().reads () == count; });
    g_source_remove (tick);
    return met;
  };

  g_autoptr (GError) timed_out = nullptr;
  EXPECT_FALSE (read (&timed_out));
  EXPECT_TRUE (g_error_matches (timed_out, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  g_autoptr (GError) held_off = nullptr;
  EXPECT_FALSE (read (&held_off));
  ASSERT_TRUE (g_error_matches (held_off, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  EXPECT_NE (strstr (held_off->message, "not asked again"), nullptr) << held_off->message;

  /* After the hold-off the owner is asked again; the read in between never reached it (reads of one
   * connection arrive in order). */
  g_usleep (300 * 1000);
  EXPECT_FALSE (read (nullptr));
  ASSERT_TRUE (reads_become (2));
  g_autoptr (GError) longer = nullptr;
  EXPECT_FALSE (read (&longer));
  EXPECT_NE (strstr (longer->message, "not asked again"), nullptr) << longer->message;

  /* A new owner is asked at once. */
  radar_.reset ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 2; }));
  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));
  g_autoptr (GError) error = nullptr;
  EXPECT_TRUE (read (&error)) << error->message;
}

} // namespace
