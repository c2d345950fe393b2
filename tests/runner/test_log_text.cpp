/* The runner's log lines: one form for all of them, and controls in text from the bus written as
 * escapes. */
#include "runner_fixture.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace runner_test {
namespace {

TEST_F (RunnerLive, EscapesDelC1AndC0ControlsInLogText)
{
  plugin_path_ = RADAR_PLUGIN_PATH;
  start ({});
  ASSERT_TRUE (radar_.own ());
  ASSERT_TRUE (run_until ([&] { return out_->lines ().size () >= 4; })) << "no declarations";
  /* The plugin names the reason of a negative code in its warning. */
  ASSERT_TRUE (radar_.emit (-1,
                            "A\x7f"
                            "B\xc2\x9b"
                            "31mC\x1b"
                            "D\xc2\x85"
                            "E\xc3\xa9",
                            true));
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("out of range"); }));
  std::string warning;
  for (const std::string &line : err_->lines ())
    if (line.find ("out of range") != std::string::npos)
      warning = line;
  EXPECT_NE (warning.find ("A\\x7fB\\u009b31mC\\x1bD\\u0085E\xc3\xa9"), std::string::npos) << warning;
  for (char c : warning)
    EXPECT_FALSE (c == '\x7f' || c == '\x1b' || c == '\xc2') << warning;
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

/* The runner's own lines, the plugin's records and a library's (the broker link's, with its domain)
 * all begin with the runner's name, and none carries a sentence's period into a clause. Port 1 on
 * loopback refuses the connection at once. */
TEST_F (RunnerLive, EveryLogLineBeginsWithTheRunnersName)
{
  start ({"--mqtt", "mqtt://127.0.0.1:1/corvane-test"});
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("mqtt: cannot connect to 127.0.0.1:1"); }));
  ASSERT_TRUE (radar_.own ());
  wait_until_plugin_is_up ();
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  const std::vector<std::string> &lines = err_->lines ();
  ASSERT_GE (lines.size (), 3u);
  for (const std::string &line : lines) {
    EXPECT_EQ (line.rfind ("corvane-host: ", 0), 0u) << line;
    EXPECT_EQ (line.find (".; "), std::string::npos) << line;
  }
  EXPECT_TRUE (err_has_line_with ("corvane-host: WARNING: mqtt: cannot connect to 127.0.0.1:1: "))
      << err_->transcript ();
  EXPECT_TRUE (err_->has_line ("corvane-host: ready")) << err_->transcript ();
}

} // namespace
} // namespace runner_test
