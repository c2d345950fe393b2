/* A program the test runs as a child (the runner, the simulator, the bus daemon, the broker, a
 * tool): its arguments and environment, its standard output and error read as lines, signals, its
 * wait status; stopped by pid when the object goes, and by the kernel when the test dies. A child
 * that cannot be started is a std::runtime_error. */
#pragma once

#include "line_stream.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ChildOptions {
  std::vector<std::string> environment; /* "NAME=VALUE", added to the test's */
  /* False: standard output goes to a pipe that nothing reads; unread_output () is its read end. */
  bool read_output = true;
  int closed_fd = -1; /* STDOUT_FILENO or STDERR_FILENO: started with that descriptor closed */
  /* Standard output is this descriptor instead (a socket, a terminal); the test keeps its own. */
  int output_fd = -1;
};

/* Its environment is the test's, less CORVANE_RADAR_CHANNEL and the bus addresses, with criticals
 * made fatal, plus the options' environment. A program named without a slash is looked up in PATH.
 * It gets SIGTERM when the test's thread that started it ends (PR_SET_PDEATHSIG). */
class Child {
public:
  explicit Child (const std::vector<std::string> &argv, const std::vector<std::string> &environment = {});
  Child (const std::vector<std::string> &argv, const ChildOptions &options);
  /* SIGTERM and a wait, then SIGKILL, unless it has ended. */
  ~Child ();
  Child (const Child &) = delete;
  Child &operator= (const Child &) = delete;

  pid_t pid () const { return pid_; }
  void send (const std::string &line);
  void close_input ();
  /* Sends signo, unless the child has been waited for. */
  void signal (int signo);
  /* Waits for the child to end, draining the open streams meanwhile; its wait status, or nothing
   * at the deadline. */
  std::optional<int> wait_exit (Clock::time_point deadline);
  /* SIGTERM, then waits; a child that outlives the watchdog is killed and reported as nothing. */
  std::optional<int> terminate ();

  bool has_out () const { return out_ != nullptr; }
  bool has_err () const { return err_ != nullptr; }
  LineStream &out () { return *out_; }
  LineStream &err () { return *err_; }
  /* Closes the reading end of standard output: the child's next write finds no reader. */
  void close_output () { out_.reset (); }
  int unread_output () const { return unread_output_; }

private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int unread_output_ = -1;
  std::unique_ptr<LineStream> out_;
  std::unique_ptr<LineStream> err_;
  std::optional<int> status_;
};

/* The exit code in a wait status; -1 when the child did not exit (a signal ended it). */
int exit_code_of (int status);

/* What a child that ran to its end wrote, and its exit code (-1 when a signal ended it or it was
 * still running after the scaled wait of timeouts.h). */
struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

/* Runs argv to its end with its input closed. */
Outcome run_to_end (const std::vector<std::string> &argv, const ChildOptions &options = {});

} // namespace test_support
