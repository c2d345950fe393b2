/* corvane-host telling a newcomer what to do: a bus it cannot reach, a plugin path that is a
 * folder, a service that has not come up on the bus in use. */
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner_test {
namespace {

struct Advice {
  const char *what;
  std::vector<std::string> args;
  Environment env;
  const char *says; /* what failed */
  const char *advises;
};

TEST (RunnerGuidance, AStartThatFailsSaysWhatToDoOnTheSameLine)
{
  g_autofree char *plugin_folder = g_path_get_dirname (FIXTURE_PLUGIN_PATH);
  const Advice cases[] = {
      {"no session bus",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--bus", "session"},
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus"}},
       "cannot connect to the session bus",
       "run it under dbus-run-session (dbus-run-session -- corvane-host ...), or give --bus ADDRESS"},
      {"no system bus",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--bus", "system"},
       {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus"}},
       "cannot connect to the system bus",
       "is the system's dbus-daemon running?"},
      {"nothing at the address",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--bus", "unix:path=/nonexistent/bus"},
       {},
       "cannot connect to the unix:path=/nonexistent/bus bus",
       "is a dbus-daemon listening at that address?"},
      {"plugin path a folder",
       {"--plugin", plugin_folder},
       {},
       "is a folder",
       "give the plugin file in it, such as "},
  };
  for (const Advice &c : cases) {
    SCOPED_TRACE (c.what);
    Outcome outcome = run_host (c.args, c.env);
    EXPECT_EQ (outcome.exit_code, 1);
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
    EXPECT_NE (outcome.err.find (c.says), std::string::npos) << outcome.err;
    EXPECT_NE (outcome.err.find (c.advises), std::string::npos) << outcome.err;
  }
}

TEST (RunnerGuidance, AFolderOfPluginsNamesTheFilesInIt)
{
  test_support::ScratchDir dir;
  dir.write ("libb.so", "");
  dir.write ("liba.so", "");
  dir.write ("notes.txt", "");
  Outcome outcome = run_host ({"--plugin", dir.path ()});
  EXPECT_EQ (outcome.exit_code, 1);
  EXPECT_NE (outcome.err.find ("such as " + dir.path () + "/liba.so or " + dir.path () + "/libb.so\n"),
             std::string::npos)
      << outcome.err;
  EXPECT_EQ (outcome.err.find ("notes.txt"), std::string::npos) << outcome.err;

  test_support::ScratchDir empty;
  outcome = run_host ({"--plugin", empty.path ()});
  EXPECT_NE (outcome.err.find ("is a folder; give the plugin file in it\n"), std::string::npos) << outcome.err;
}

/* A service on another bus looks like one that has not started: the runner says what it waits for
 * and where, and goes on waiting. */
TEST_F (RunnerLive, SaysWhatItWaitsForAndOnWhichBusThenGoesOnWaiting)
{
  start ({});
  const std::string line = wait_for_err ("corvane-host: still waiting for ");
  EXPECT_NE (line.find ("com.brov.Radar1"), std::string::npos) << line;
  /* A long address is shown in part: its path at least. */
  const std::string address = test_bus_address ();
  EXPECT_NE (line.find ("on the bus at " + address.substr (0, address.find (','))), std::string::npos) << line;
  radar_.own ();
  wait_until_plugin_is_up ();
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

} // namespace
} // namespace runner_test
