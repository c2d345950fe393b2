/* The main of the test programs that share one private bus for the whole run (the runtime tests,
 * the fault table): the bus is started before any test or thread, criticals are fatal. */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "private_bus.h"

namespace {
std::unique_ptr<test_support::PrivateBus> test_bus;
}

const char *test_bus_address () { return test_bus->address ().c_str (); }

int main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  if (GTEST_FLAG_GET (list_tests))
    return RUN_ALL_TESTS ();

  try {
    test_bus = std::make_unique<test_support::PrivateBus> ();
  } catch (const std::runtime_error &error) {
    fprintf (stderr, "%s\n", error.what ());
    return 1;
  }
  /* Whatever asks for the session bus gets this one, not the user's. */
  g_setenv ("DBUS_SESSION_BUS_ADDRESS", test_bus->address ().c_str (), TRUE);
  g_unsetenv ("DBUS_STARTER_ADDRESS");
  g_unsetenv ("DBUS_STARTER_BUS_TYPE");
  int result = RUN_ALL_TESTS ();
  test_bus.reset ();
  return result;
}
