/* The runner's log lines: controls in text from the bus written as escapes. */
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

} // namespace
} // namespace runner_test
