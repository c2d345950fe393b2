/* End-to-end harness: a private bus of its own per test, child processes with piped standard
 * streams, and lines read under a watchdog. The records, the radar service and the bus connection
 * come from the test-support library (tests/support). */
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

/* How long one expected line may take before the test fails instead of hanging (scaled, see
 * tests/support/timeouts.h). */
std::chrono::milliseconds watchdog ();

inline Clock::time_point deadline_in () { return Clock::now () + watchdog (); }

/* The lines of one of a child's output pipes. Waiting on any stream drains every open one, so
 * that no child blocks on a full pipe while the test waits for another. */
class LineStream {
public:
  LineStream (int fd, std::string name);
  ~LineStream ();
  LineStream (const LineStream &) = delete;
  LineStream &operator= (const LineStream &) = delete;

  /* The next line, or nothing when the deadline or the end of the stream comes first. */
  std::optional<std::string> next (Clock::time_point deadline);
  /* Skips up to the first line that contains text and returns it, or nothing. */
  std::optional<std::string> find (const std::string &text, Clock::time_point deadline);
  /* Reads everything up to the end of the stream; false when the deadline comes first. */
  bool read_to_end (Clock::time_point deadline);
  /* Lines read but not yet taken by next or find. */
  std::vector<std::string> pending () const;
  /* Every line read so far, for failure messages. */
  std::string transcript () const;

  /* Waits until some open stream (or extra_fd) has input, and reads it. False at the deadline. */
  static bool pump (Clock::time_point deadline, int extra_fd = -1);

private:
  void drain ();

  int fd_;
  std::string name_;
  std::string partial_;
  std::deque<std::string> lines_;
  std::vector<std::string> seen_;
  bool closed_ = false;
};

/* A child process with pipes on its standard streams, that dies with the test (PR_SET_PDEATHSIG).
 * Its environment is the test's, less CORVANE_RADAR_CHANNEL and the bus addresses, with criticals
 * made fatal, plus environment_extra ("NAME=VALUE"). */
class Child {
public:
  explicit Child (const std::vector<std::string> &argv,
                  const std::vector<std::string> &environment_extra = {});
  ~Child ();
  Child (const Child &) = delete;
  Child &operator= (const Child &) = delete;

  pid_t pid () const { return pid_; }
  void send (const std::string &line);
  void close_input ();
  void signal (int signo);
  /* Waits for the child to end; its wait status, or nothing at the deadline. */
  std::optional<int> wait_exit (Clock::time_point deadline);
  /* SIGTERM, then waits; a child that outlives the watchdog is killed and reported as nothing. */
  std::optional<int> terminate ();
  LineStream &out () { return *out_; }
  LineStream &err () { return *err_; }

private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  std::unique_ptr<LineStream> out_;
  std::unique_ptr<LineStream> err_;
  std::optional<int> status_;
};

/* A dbus-daemon of our own, with its address; stopped by pid when the object goes. */
class PrivateBus {
public:
  PrivateBus ();
  const std::string &address () const { return address_; }

private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

/* Paths that CMake hands to the tests. */
inline std::string radar_sim_path () { return E2E_RADAR_SIM; }

/* A test of the runner against the simulator, on a bus of the test's own. */
class RunnerWithSimulator : public testing::Test {
protected:
  void SetUp () override { bus_ = std::make_unique<PrivateBus> (); }

  /* radar-sim serving reasons (NAME=CODE[:STATE],...; empty: its defaults), once it owns the name. */
  void start_sim (const std::string &reasons = "");
  /* Commands to the simulator, one a line. */
  void sim (const std::vector<std::string> &commands);
  /* What the runner and the simulator wrote so far on standard error, and on standard output too
   * when with_output: for failure messages. */
  std::string children_transcripts (bool with_output) const;

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> runner_;
};

} // namespace e2e
