/* radar-sim telling a newcomer what it takes: its commands in --help and at the help command, and
 * what to do about a bus it cannot reach. */
#include "private_bus.h"
#include "runner_with_simulator.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

using namespace e2e;
using namespace test_support;

namespace {

// Runs the radar-sim program as a child process and compares its output and exit status with the
// help texts below. The command list is shared by the first two tests, so the --help text and the
// interactive help command are held to the same set. The interactive test needs a private bus to
// start on; the last one names a bus that cannot be reached and expects advice on the error
// stream.
const char *const kCommands[] = {"set NAME STATE", "add NAME CODE [STATE]", "remove NAME", "emit CODE NAME STATE",
                                 "drop, take",     "flap N",                "reply MODE",  "wait MS",
                                 "sync",           "echo TEXT",             "help",        "quit"};

TEST (RadarSimHelp, HelpOptionListsEveryCommand)
{
  Outcome outcome = run_to_end ({radar_sim_path (), "--help"});
  EXPECT_EQ (outcome.exit_code, 0);
  // The line break and two spaces before, and the space after, make the match a whole entry at the
  // start of a line, not a word inside a sentence.
  for (const char *command : kCommands)
    EXPECT_NE (outcome.out.find ("\n  " + std::string (command) + " "), std::string::npos) << command;
}

TEST (RadarSimHelp, HelpCommandPrintsTheCommandsAndAnUnknownOnePointsToIt)
{
  PrivateBus bus;
  Child sim ({radar_sim_path (), "--bus", bus.address ()});
  sim.send ("help");
  sim.send ("frobnicate");
  sim.send ("quit");
  auto status = sim.wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ());
  EXPECT_EQ (exit_code_of (*status), 0);
  // An exited child can leave output unread in its pipes, so both streams must reach their end
  // before the transcripts are compared.
  ASSERT_TRUE (run_until ([&] { return sim.out ().at_end () && sim.err ().at_end (); }));
  const std::string out = sim.out ().transcript ();
  for (const char *command : kCommands)
    EXPECT_NE (out.find ("  " + std::string (command) + " "), std::string::npos) << command << "\n" << out;
  EXPECT_NE (sim.err ().transcript ().find ("line 2: unknown command \"frobnicate\" (help lists them)"),
             std::string::npos)
      << sim.err ().transcript ();
}

TEST (RadarSimHelp, AnUnreachableSessionBusSaysWhatToDo)
{
  ChildOptions options;
  options.environment = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session-bus"};
  Outcome outcome = run_to_end ({radar_sim_path (), "--bus", "session"}, options);
  EXPECT_EQ (outcome.exit_code, 1);
  EXPECT_NE (outcome.err.find ("run it under dbus-run-session (dbus-run-session -- radar-sim ...), or give "
                               "--bus ADDRESS"),
             std::string::npos)
      << outcome.err;
}

} // namespace
