/* The main of the test programs that share one private bus for the whole run (the runtime tests,
 * the fault table): the bus is started before any test or thread, criticals are fatal. */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "private_bus.h"

namespace {
GTestDBus *test_bus;
}

const char *test_bus_address () { return g_test_dbus_get_bus_address (test_bus); }

int main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  if (GTEST_FLAG_GET (list_tests))
    return RUN_ALL_TESTS ();

  /* The daemon through a wrapper that puts the bus's socket in TMPDIR (unless told otherwise). */
  g_setenv ("G_TEST_DBUS_DAEMON", TEST_DBUS_DAEMON, FALSE);
  test_bus = g_test_dbus_new (G_TEST_DBUS_NONE);
  g_test_dbus_up (test_bus);
  int result = RUN_ALL_TESTS ();
  g_test_dbus_down (test_bus);
  g_clear_object (&test_bus);
  return result;
}
