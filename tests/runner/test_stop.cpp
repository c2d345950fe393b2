/* SIGTERM answered promptly whatever the runner is stuck in: a hung read, a hung rebuild with a
 * backlog, an output FIFO without a reader, a full pipe, socket or terminal that nobody reads. */
#include "bus.h"
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <utility>

namespace runner_test {
namespace {

/* What the runner may be stuck in when the stop request comes. */
enum class Stuck {
  HUNG_FIRST_READ,
  HUNG_REBUILD_WITH_BACKLOG,
  FIFO_WITHOUT_READER,
  FULL_PIPE,
  FULL_SOCKET,
  FULL_TERMINAL
};

bool output_is_full (Stuck stuck)
{
  return stuck == Stuck::FULL_PIPE || stuck == Stuck::FULL_SOCKET || stuck == Stuck::FULL_TERMINAL;
}

class RunnerStop : public RunnerLive, public testing::WithParamInterface<Stuck> {
protected:
  void TearDown () override
  {
    RunnerLive::TearDown ();
    if (reader_ >= 0)
      close (reader_);
  }

  /* The runner's standard output is the other end of reader_, which nobody reads until the end. */
  void give_unread_output (int runner_end, int reader)
  {
    stdout_fd_ = runner_end;
    reader_ = reader;
  }

  /* Everything the output holds once the runner has gone. */
  std::string read_the_rest ()
  {
    std::string text;
    (void) fcntl (reader_, F_SETFL, fcntl (reader_, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    for (ssize_t count; (count = read (reader_, buffer, sizeof buffer)) != 0;) {
      if (count > 0)
        text.append (buffer, static_cast<size_t> (count));
      else if (errno != EINTR)
        break; /* EAGAIN: all read; EIO: a terminal whose other side has gone */
    }
    return text;
  }

  int reader_ = -1;
};

/* Far above the one second aimed at (the figures are in the benchmark notes), far below the call
 * timeout that a blocked runner would wait for. */
constexpr int kStopBoundMs = 5000;
/* An output that takes nothing is given up 500 ms after the stop request. */
constexpr int kStalledOutputStopBoundMs = 1000;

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
  case Stuck::FULL_PIPE:
  case Stuck::FULL_SOCKET:
  case Stuck::FULL_TERMINAL:
    break;
  }

  /* Each buffer is small, or the flood large, enough that the runner holds records back. */
  int signals = 50;
  if (GetParam () == Stuck::FULL_PIPE) {
    int ends[2];
    ASSERT_EQ (pipe2 (ends, O_CLOEXEC), 0);
    ASSERT_GT (fcntl (ends[0], F_SETPIPE_SZ, 4096), 0);
    give_unread_output (ends[1], ends[0]);
  } else if (GetParam () == Stuck::FULL_SOCKET) {
    int ends[2];
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int size = 4096;
    ASSERT_EQ (setsockopt (ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ (setsockopt (ends[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    give_unread_output (ends[1], ends[0]);
  } else if (GetParam () == Stuck::FULL_TERMINAL) {
    int master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE (master, 0);
    ASSERT_EQ (grantpt (master), 0);
    ASSERT_EQ (unlockpt (master), 0);
    int terminal = open (ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE (terminal, 0);
    give_unread_output (terminal, master);
    signals = 2000; /* a terminal buffers tens of KiB */
  }
  if (output_is_full (GetParam ())) {
    start ({});
    close (std::exchange (stdout_fd_, -1)); /* the runner's alone now */
    ASSERT_TRUE (radar_.own ());
    wait_until_plugin_is_up ();
    for (int i = 0; i < signals; i++)
      ASSERT_TRUE (radar_.emit (3, "Saturation", i % 2 == 0, false));
    wait_until_signals_are_handled ();
  }

  gint64 elapsed_ms = 0;
  EXPECT_EQ (stop_and_time (&elapsed_ms), 0);
  EXPECT_LT (elapsed_ms, scaled_ms (output_is_full (GetParam ()) ? kStalledOutputStopBoundMs : kStopBoundMs));
  if (output_is_full (GetParam ())) {
    /* The line tells what never reached the output: the declaration, an update per signal and the
     * withdrawal, less the records the output holds whole. */
    std::string dropped;
    for (const std::string &text : err_->lines ())
      if (text.find ("event records dropped") != std::string::npos)
        dropped = text;
    ASSERT_FALSE (dropped.empty ()) << err_->transcript ();
    const std::string written = read_the_rest ();
    const long whole = std::count (written.begin (), written.end (), '\n');
    const long produced = 1 + signals + 1;
    EXPECT_LT (whole, produced) << "the output took everything";
    EXPECT_EQ (std::stol (dropped.substr (dropped.find_first_of ("0123456789"))), produced - whole)
        << dropped;
  }
  std::cout << "stopped in " << elapsed_ms << " ms\n";
}

INSTANTIATE_TEST_SUITE_P (States, RunnerStop,
                          testing::Values (Stuck::HUNG_FIRST_READ, Stuck::HUNG_REBUILD_WITH_BACKLOG,
                                           Stuck::FIFO_WITHOUT_READER, Stuck::FULL_PIPE, Stuck::FULL_SOCKET,
                                           Stuck::FULL_TERMINAL));

} // namespace
} // namespace runner_test
