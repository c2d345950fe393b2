/* SIGHUP: the configuration file read again, the output moved or kept, a bad file refused, a new
 * call timeout applied to the next read. */
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace runner_test {
namespace {

/* The file's settings are used where the command line gives none: its bus would fail, so the run
 * shows that --bus overrides it, and its output settings show that they are read. */
TEST_F (RunnerLive, ReloadMovesTheOutputKeepsTheEventsAndSurvivesABadFile)
{
  ScratchDir dir;
  const std::string first = dir.file ("first.txt");
  const std::string second = dir.file ("second.json");
  const std::string conf = dir.write (
      "host.conf", "[bus]\naddress=unix:path=/nonexistent/bus\n[output]\nformat=text\nfile=" + first + "\n");
  start ({"--config", conf});
  radar_.own ();
  wait_until_plugin_is_up ();
  ASSERT_EQ (file_lines (first).size (), 1u);
  EXPECT_NE (file_lines (first)[0].find (" declare Initialized #1 tns1:Test "), std::string::npos)
      << file_lines (first)[0];

  /* Rotation: the file moved away is followed by a new one that begins with the state. */
  const std::string rotated = dir.file ("first.txt.1");
  ASSERT_EQ (g_rename (first.c_str (), rotated.c_str ()), 0);
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"), "corvane-host: reloaded " + conf);
  ASSERT_EQ (file_lines (first).size (), 1u);
  EXPECT_NE (file_lines (first)[0].find (" snapshot Initialized #1 tns1:Test "), std::string::npos)
      << file_lines (first)[0];

  /* A new output and format are taken at once; a new radar channel would need the plugin anew. */
  dir.write ("host.conf", "[plugin]\nradar-channel=5\n[output]\nformat=json\nfile=" + second + "\n");
  err_->forget ();
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"),
             "corvane-host: reloaded " + conf + "; needs a restart to change: [plugin] radar-channel");
  ASSERT_EQ (file_lines (second).size (), 1u);

  /* A bad file changes nothing and stops nothing. */
  dir.write ("host.conf", "[output]\nformat=xml\n");
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reload: "),
             "corvane-host: reload: " + conf +
                 ":2: [output] format: unknown format xml (json or text); the "
                 "running settings stay");

  /* Nor does an output that opens but takes nothing: the records stay where they went. */
  dir.write ("host.conf", "[output]\nformat=json\nfile=/dev/full\n");
  err_->forget ();
  send (SIGHUP);
  EXPECT_EQ (
      wait_for_err ("corvane-host: reload: "),
      "corvane-host: reload: cannot write to /dev/full: Error writing to file descriptor: No space left "
      "on device; the event records stay on the previous output");

  radar_.emit (3, "Saturation", true);
  ASSERT_TRUE (run_until ([&] {
    g_main_context_iteration (nullptr, FALSE);
    g_usleep (5000);
    return file_lines (second).size () == 2;
  }));
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);

  const std::vector<std::string> lines = file_lines (second);
  const char *expected[] = {"snapshot", "update", "withdraw"};
  ASSERT_EQ (lines.size (), 3u);
  for (size_t i = 0; i < 3; i++) {
    auto r = parse_record (lines[i]);
    ASSERT_TRUE (r.has_value ()) << lines[i];
    EXPECT_EQ (r->event, expected[i]);
    EXPECT_EQ (r->id, 1);
  }
  EXPECT_EQ (file_lines (first).size (), 1u) << "nothing more after the move";
  EXPECT_EQ (file_lines (rotated).size (), 1u) << "the events were never withdrawn there";
}

/* The call timeout is read at every call: a reload lets the next start-up wait longer. */
TEST_F (RunnerLive, ReloadAppliesANewCallTimeoutToTheNextRead)
{
  ScratchDir dir;
  const std::string conf = dir.write ("host.conf", "[bus]\ncall-timeout=100\n");
  radar_.set_reply (Reply::kNormal, Answer::kLate, 300);
  start ({"--config", conf});
  ASSERT_TRUE (radar_.own ());
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("test plugin: no status: Timeout was reached"); }));
  dir.write ("host.conf", "[bus]\ncall-timeout=5000\n");
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"), "corvane-host: reloaded " + conf);
  /* The start-up is tried again a second after the failure. */
  ASSERT_TRUE (run_until ([&] { return record (0).has_value (); })) << "no declaration after the reload";
  EXPECT_EQ (record (0)->event, "declare");
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

/* With no file at the default place there is nothing to reload: the line says so, and names what the
 * settings come from instead. */
TEST_F (RunnerLive, ReloadWithoutAFileSaysThereIsNone)
{
  if (g_file_test (CORVANE_DEFAULT_CONFIG, G_FILE_TEST_EXISTS))
    GTEST_SKIP () << "this machine has a file at " CORVANE_DEFAULT_CONFIG;
  start ({});
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"),
             "corvane-host: reloaded: there is no file " CORVANE_DEFAULT_CONFIG
             ", so the settings are the command line's, the environment's and the defaults");
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

} // namespace
} // namespace runner_test
