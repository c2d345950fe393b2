/* corvane-host's options at work: --version, --help, the radar channel from the option or the
 * environment, the call timeout. */
#include "corvane_version.h"
#include "runner_fixture.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace runner_test {
namespace {

// CORVANE_VERSION is a string literal that the compiler joins to its neighbours, so the whole
// output is compared, its one closing newline included.
TEST (RunnerStart, VersionIsTheProjectVersion)
{
  Outcome outcome = run_host ({"--version"});
  EXPECT_EQ (outcome.exit_code, 0);
  EXPECT_EQ (outcome.out, "corvane-host " CORVANE_VERSION "\n");
}

TEST (RunnerStart, HelpListsTheOptionsAndExitsZero)
{
  Outcome outcome = run_host ({"--help"});
  EXPECT_EQ (outcome.exit_code, 0);
  for (const char *option : {"--plugin", "--bus", "--radar-channel", "--format", "--output"})
    EXPECT_NE (outcome.out.find (option), std::string::npos) << option;
}

// One row of the table below: channel is the number the first record must carry, -1 where neither
// args nor env gives one. what ends up in the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct ChannelCase {
  const char *what;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int channel;
};

class RunnerChannel : public RunnerLive, public testing::WithParamInterface<ChannelCase> {};

TEST_P (RunnerChannel, PublishesTheRadarChannelFromTheOptionElseTheEnvironment)
{
  start (GetParam ().args, nullptr, GetParam ().env);
  radar_.own ();
  wait_until_plugin_is_up ();
  auto declared = record (0);
  ASSERT_TRUE (declared.has_value ());
  // Record values are compared as text: option_over_environment expects "6" although its
  // environment says 4.
  EXPECT_EQ (declared->value ("channel"), std::to_string (GetParam ().channel));
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Sources, RunnerChannel,
    testing::Values (
        ChannelCase{"none", {}, {}, -1}, ChannelCase{"environment", {}, {{"CORVANE_RADAR_CHANNEL", "4"}}, 4},
        ChannelCase{"option", {"--radar-channel", "6"}, {}, 6},
        ChannelCase{
            "option_over_environment", {"--radar-channel", "6"}, {{"CORVANE_RADAR_CHANNEL", "4"}}, 6}),
    [] (const testing::TestParamInfo<ChannelCase> &info) { return std::string (info.param.what); });

TEST_F (RunnerLive, ReadsWithTheCallTimeoutGiven)
{
  // The answer's delay of 1000 is ten times the timeout of 100 given below, so the read has to
  // give up first.
  radar_.set_reply (Reply::kNormal, Answer::kLate, 1000);
  start ({"--call-timeout", "100"});
  ASSERT_TRUE (radar_.own ());
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("test plugin: no status: Timeout was reached"); }));
  // Without a status there is nothing to declare, so no record may have been written.
  EXPECT_TRUE (out_->lines ().empty ());
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

} // namespace
} // namespace runner_test
