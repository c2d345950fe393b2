/* The signal inbox against a private bus: a backlog past its limit is dropped, and the plugin reads the
 * state again once the loop has caught up. */
#include "host_plugin_fixture.h"

#include <gtest/gtest.h>

using namespace test_support;

namespace {

/* A flood that the loop does not keep up with (here: a loop that does not run while it comes). The
 * library keeps the first signals up to its limit and drops the rest, and once the loop has caught
 * up the plugin sees the service go down and come back, so that it reads the state it missed. */
TEST_F (HostPluginTest, ABacklogBeyondTheLimitIsDroppedAndThePluginReadsTheStateAgain)
{
  ASSERT_TRUE (corvane_plugin_dbus_deinit (plugin ()));
  host_.signal_backlog = 4;
  ASSERT_TRUE (corvane_plugin_dbus_init (plugin (), &host_));
  bring_service_up ();
  subscribe ();

  for (int code = 0; code < 20; code++)
    ASSERT_TRUE (radar ().emit (code, "Flood", code % 2 == 0));
  /* Routed before this reply: every signal has passed the library's filter. */
  ASSERT_TRUE (bus_barrier (connection_));
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));
  EXPECT_EQ (calls_, std::vector<std::string> ({"up", "down", "up"}));
  EXPECT_EQ (delivered_codes (), std::vector<int> ({0, 1, 2, 3}));

  /* Caught up: the plugin's start-up subscribes again, and signals flow as before. */
  subscribe ();
  wait_for_sentinel ();
  EXPECT_EQ (delivered_.size (), 5u);
}

} // namespace
