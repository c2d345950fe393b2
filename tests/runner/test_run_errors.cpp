/* What ends a run with exit code 1: an output that takes nothing, a reader of the output that has
 * gone, a bus that goes away. */
#include "runner_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner_test {
namespace {

bool has_line_with (const std::vector<std::string> &lines, const char *text)
{
  return std::any_of (lines.begin (), lines.end (),
                      [text] (const std::string &line) { return line.find (text) != std::string::npos; });
}

TEST_F (RunnerLive, ExitsOneWhenTheOutputIsFull)
{
  start ({"--output", "/dev/full"});
  radar_.own ();
  EXPECT_EQ (wait_for_exit (), 1);
  EXPECT_TRUE (has_line_with (err_->lines (), "Could not write event record"));
}

TEST_F (RunnerLive, ExitsOneWhenTheReaderOfItsOutputHasGone)
{
  start ({});
  out_ = nullptr;
  host_->close_output ();
  radar_.own ();
  EXPECT_EQ (wait_for_exit (), 1);
  EXPECT_TRUE (has_line_with (err_->lines (), "Could not write event record"));
}

TEST_F (RunnerLive, ExitsOneWhenTheBusGoesAway)
{
  PrivateBus bus;
  start ({}, bus.address ().c_str ());
  bus.stop ();
  EXPECT_EQ (wait_for_exit (), 1);
  EXPECT_TRUE (has_line_with (err_->lines (), "lost the bus connection"));
}

} // namespace
} // namespace runner_test
