/* corvane-host refusing to start: option and start-up errors, each one line on standard error
 * with the usual exit code, and a closed standard output or error. */
#include "runner_fixture.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner_test {
namespace {

struct BadStart {
  const char *what;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;
  const char *says;
};

TEST (RunnerStart, FailsWithOneLineAndTheUsualExitCode)
{
  const std::string bus = test_bus_address ();
  const BadStart cases[] = {
      {"unknown option", {"--bogus"}, {}, 2, "Unknown option"},
      {"unknown format", {"--format", "xml"}, {}, 2, "xml"},
      {"radar channel not a number", {"--radar-channel", "two"}, {}, 2, "--radar-channel"},
      {"radar channel 0", {"--radar-channel", "0"}, {}, 2, "--radar-channel"},
      {"call timeout 0", {"--call-timeout", "0"}, {}, 2, "--call-timeout"},
      {"call timeout not a number", {"--call-timeout", "5s"}, {}, 2, "--call-timeout"},
      {"radar channel from a bad environment",
       {},
       {{"CORVANE_RADAR_CHANNEL", "x1"}},
       2,
       "CORVANE_RADAR_CHANNEL"},
      {"bus neither system, session nor address", {"--bus", "elsewhere"}, {}, 2, "--bus"},
      {"stray argument", {"extra"}, {}, 2, "extra"},
      {"missing plugin file", {"--plugin", "/nonexistent/libnothing.so"}, {}, 1, "no plugin file"},
      {"library that is no plugin",
       {"--plugin", NOT_A_PLUGIN_PATH},
       {},
       1,
       "is not a plugin: no plugin_create"},
      {"plugin without plugin_destroy",
       {"--plugin", NO_DESTROY_FIXTURE_PLUGIN_PATH},
       {},
       1,
       "is not a plugin: no plugin_destroy"},
      {"file that is no library", {"--plugin", __FILE__}, {}, 1, "cannot load plugin"},
      {"plugin whose initialisation fails",
       {"--plugin", FAILING_FIXTURE_PLUGIN_PATH, "--bus", bus},
       {},
       1,
       "failed to initialise"},
      {"unreachable bus",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--bus", "unix:path=/nonexistent/bus"},
       {},
       1,
       "cannot connect"},
      {"unwritable output",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--output", "/nonexistent/dir/events"},
       {},
       1,
       "cannot open"},
  };
  for (const BadStart &c : cases) {
    SCOPED_TRACE (c.what);
    Outcome outcome = run_host (c.args, c.env);
    EXPECT_EQ (outcome.exit_code, c.exit_code);
    EXPECT_TRUE (outcome.out.empty ()) << outcome.out;
    EXPECT_EQ (outcome.err.rfind ("corvane-host: ", 0), 0u) << outcome.err;
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
    EXPECT_NE (outcome.err.find (c.says), std::string::npos) << outcome.err;
  }
}

/* The runner started with one of its standard descriptors closed. */
Outcome run_host_without (int fd, const std::vector<std::string> &args)
{
  RunnerLaunch launch{CORVANE_HOST_PATH};
  launch.options = args;
  ChildOptions options;
  options.closed_fd = fd;
  return run_to_end (runner_argv (launch), options);
}

TEST (RunnerStart, FailsWithOneClearLineWhenStandardOutputOrErrorIsClosed)
{
  /* A plugin that is not there: a runner that went on regardless would fail later with another
   * line. */
  const std::vector<std::string> args = {"--plugin", "/nonexistent/libnothing.so", "--bus",
                                         test_bus_address ()};
  Outcome no_stdout = run_host_without (STDOUT_FILENO, args);
  EXPECT_EQ (no_stdout.exit_code, 1);
  EXPECT_EQ (no_stdout.err, "corvane-host: standard output is closed\n");
  Outcome no_stderr = run_host_without (STDERR_FILENO, args);
  EXPECT_EQ (no_stderr.exit_code, 1);
  EXPECT_EQ (no_stderr.out, "corvane-host: standard error is closed\n");

  /* With an output file, standard output is not needed. */
  std::vector<std::string> with_file = args;
  with_file.insert (with_file.end (), {"--output", "/dev/null"});
  Outcome elsewhere = run_host_without (STDOUT_FILENO, with_file);
  EXPECT_EQ (elsewhere.exit_code, 1);
  EXPECT_NE (elsewhere.err.find ("no plugin file"), std::string::npos) << elsewhere.err;
}

/* A value far longer than a log line (the journal's limit is some kilobytes) is quoted in part, with
 * its length; on the command line up to what the kernel takes of one argument, in the file 1 MiB. */
TEST (RunnerStart, AnOverlongValueIsQuotedInPartWithItsLength)
{
  const std::string arg (100000, 'x');
  const std::string digits (100000, '9');
  const std::string file_value (1 << 20, 'x');
  ScratchDir dir;
  struct Long {
    const char *what;
    std::vector<std::string> args;
    Environment env;
    const char *length;
    int exit_code = 2;
  };
  const Long cases[] = {
      {"format", {"--format", arg}, {}, "(100000 bytes)"},
      {"bus", {"--bus", arg}, {}, "(100000 bytes)"},
      {"call timeout", {"--call-timeout", digits}, {}, "(100000 bytes)"},
      {"radar channel", {"--radar-channel", arg}, {}, "(100000 bytes)"},
      {"radar channel from the environment", {}, {{"CORVANE_RADAR_CHANNEL", arg}}, "(100000 bytes)"},
      {"stray argument", {arg}, {}, "(100000 bytes)"},
      {"unknown option", {"--" + arg}, {}, "(100002 bytes)"},
      {"plugin path", {"--plugin", "/" + arg}, {}, "(100001 bytes)", 1},
      {"value in the file",
       {"--config", dir.write ("value.conf", "[output]\nformat=" + file_value + "\n")},
       {},
       "(1048576 bytes)"},
      {"line in the file",
       {"--config", dir.write ("line.conf", "[output]\n" + file_value + "\n")},
       {},
       "(1048576 bytes)"},
      {"key in the file",
       {"--config", dir.write ("key.conf", "[output]\n" + file_value + "=1\n")},
       {},
       "(1048576 bytes)"},
      {"group in the file",
       {"--config", dir.write ("group.conf", "[" + file_value + "]\n")},
       {},
       "(1048576 bytes)"},
      {"configuration file", {"--config", dir.path () + "/" + arg}, {}, "bytes)"},
  };
  for (const Long &c : cases) {
    SCOPED_TRACE (c.what);
    Outcome outcome = run_host (c.args, c.env);
    EXPECT_EQ (outcome.exit_code, c.exit_code);
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err.substr (0, 400);
    EXPECT_LT (outcome.err.size (), 400u) << outcome.err.substr (0, 400);
    EXPECT_NE (outcome.err.find (c.length), std::string::npos) << outcome.err.substr (0, 400);
  }
}

} // namespace
} // namespace runner_test
