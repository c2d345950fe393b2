/* SIGTERM answered promptly whatever the runner is stuck in: a hung read, a hung rebuild with a
 * backlog, an output FIFO without a reader, a full pipe. */
#include "bus.h"
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <iostream>
#include <string>

namespace runner_test {
namespace {

/* What the runner may be stuck in when the stop request comes. */
enum class Stuck { HUNG_FIRST_READ, HUNG_REBUILD_WITH_BACKLOG, FIFO_WITHOUT_READER, FULL_PIPE };

class RunnerStop : public RunnerLive, public testing::WithParamInterface<Stuck> {};

/* Far above the one second aimed at (the figures are in the benchmark notes), far below the call
 * timeout that a blocked runner would wait for. */
constexpr int kStopBoundMs = 5000;

TEST_P (RunnerStop, AnswersSigtermPromptlyWithdrawingWhatItCan)
{
  ScratchDir dir;
  const std::string fifo = dir.file ("fifo");
  switch (GetParam ()) {
  case Stuck::HUNG_FIRST_READ:
    radar_.set_reply (Reply::kNormal, Answer::kNever);
    start ({"--call-timeout", "60000"});
    ASSERT_TRUE (radar_.own ());
    ASSERT_TRUE (poll_until ([&] { return radar_.reads () == 1; }));
    break;
  case Stuck::HUNG_REBUILD_WITH_BACKLOG:
    plugin_path_ = RADAR_PLUGIN_PATH;
    start ({"--call-timeout", "60000"});
    ASSERT_TRUE (radar_.own ());
    ASSERT_TRUE (run_until ([&] { return out_->lines ().size () >= 4; })) << "no declarations";
    radar_.set_reply (Reply::kNormal, Answer::kNever);
    ASSERT_TRUE (radar_.emit (99, "Unknown", true)); /* a rebuild, whose read hangs */
    ASSERT_TRUE (poll_until ([&] { return radar_.reads () == 2; }));
    for (int i = 0; i < 2000; i++)
      (void) radar_.emit (100 + i, "Unknown", true, false);
    ASSERT_TRUE (bus_barrier (radar_.connection ()));
    break;
  case Stuck::FIFO_WITHOUT_READER:
    ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
    wait_for_ready_line_ = false;
    start ({"--output", fifo});
    ASSERT_TRUE (run_until ([&] { return err_has_line_with ("waiting for a reader of"); }));
    break;
  case Stuck::FULL_PIPE: {
    read_stdout_ = false;
    start ({});
    int pipe = host_->unread_output ();
    ASSERT_GT (fcntl (pipe, F_SETPIPE_SZ, 4096), 0);
    ASSERT_TRUE (radar_.own ());
    wait_until_plugin_is_up ();
    /* A pipe of one page takes one write, then reports itself full until it is read. */
    for (int i = 0; i < 50; i++)
      ASSERT_TRUE (radar_.emit (3, "Saturation", i % 2 == 0));
    int queued = 0;
    ASSERT_EQ (ioctl (pipe, FIONREAD, &queued), 0);
    ASSERT_LT (queued, 4096) << "the runner wrote everything";
    break;
  }
  }

  gint64 elapsed_ms = 0;
  EXPECT_EQ (stop_and_time (&elapsed_ms), 0);
  EXPECT_LT (elapsed_ms, scaled_ms (kStopBoundMs));
  if (GetParam () == Stuck::FULL_PIPE) {
    EXPECT_TRUE (err_has_line_with ("event records dropped"));
  }
  std::cout << "stopped in " << elapsed_ms << " ms\n";
}

INSTANTIATE_TEST_SUITE_P (States, RunnerStop,
                          testing::Values (Stuck::HUNG_FIRST_READ, Stuck::HUNG_REBUILD_WITH_BACKLOG,
                                           Stuck::FIFO_WITHOUT_READER, Stuck::FULL_PIPE));

} // namespace
} // namespace runner_test
