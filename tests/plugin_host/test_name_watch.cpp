/* The name watch against a private bus: service up when the name appears, down only after an
 * appearance, and no report once the watch has ended. */
#include "host_plugin_fixture.h"

#include <gtest/gtest.h>

using namespace test_support;

namespace {

TEST_F (HostPluginTest, CallsServiceUpWhenTheNameAppearsAndDownOnlyAfterAnAppearance)
{
  set_up_connection ();
  wait_for_first_name_report ();
  EXPECT_TRUE (calls_.empty ()) << "a name that was never there must not go down";

  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 1; }));
  EXPECT_TRUE (corvane_plugin_host_service_is_up (plugin ()));
  radar ().release ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 2; }));
  EXPECT_FALSE (corvane_plugin_host_service_is_up (plugin ()));
  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));

  EXPECT_EQ (calls_, std::vector<std::string> ({"up", "down", "up"}));
}

TEST_F (HostPluginTest, ShutdownCallsServiceDownOnlyIfTheServiceIsUp)
{
  set_up_connection ();
  wait_for_first_name_report ();
  corvane_plugin_host_shutdown (plugin ());
  EXPECT_TRUE (calls_.empty ());

  radar ().own ();
  drain (connection_);
  EXPECT_TRUE (calls_.empty ()) << "the watch must have ended";
}

TEST_F (HostPluginTest, ShutdownOfARunningServiceCallsServiceDownOnce)
{
  bring_service_up ();
  corvane_plugin_host_shutdown (plugin ());
  corvane_plugin_host_shutdown (plugin ());
  EXPECT_EQ (calls_, std::vector<std::string> ({"up", "down"}));
}

} // namespace
