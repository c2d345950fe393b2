/* The runner's tests' fixtures: corvane-host run to its end with its exit code and output, and a
 * live run of the test plugin on the program's private bus, driven by signals and read line by line
 * (the child and its lines come from tests/support/child.h). */
#pragma once

#include "child.h"
#include "private_bus.h"
#include "radar_service.h"
#include "runner_harness.h"
#include "records.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runner_test {

using namespace test_support;

using Environment = std::vector<std::pair<std::string, std::string>>;

/* corvane-host with args (and the variables of env) run to its end. */
Outcome run_host (const std::vector<std::string> &args, const Environment &env = {});

/* The non-empty lines of a file; none when it cannot be read. */
std::vector<std::string> file_lines (const std::string &path);

/* run_until for a condition that another thread changes: it is looked at every few milliseconds. */
bool poll_until (const std::function<bool ()> &done);

/* corvane-host with a plugin (the test plugin unless told otherwise) on a bus (the program's private
 * bus unless told otherwise), against the test's radar service on that bus. */
class RunnerLive : public testing::Test {
protected:
  void TearDown () override;

  /* Starts the runner and, unless told otherwise, waits for its ready line. */
  void start (const std::vector<std::string> &args, const char *bus = nullptr, const Environment &env = {});
  /* Sends SIGTERM and waits for the exit: its code, and the time it took in *elapsed_ms. */
  int stop_and_time (gint64 *elapsed_ms);
  bool err_has_line_with (const char *text) const;
  /* Waits until the runner has written a line to stderr that begins with prefix, and returns it. */
  std::string wait_for_err (const std::string &prefix);
  void send (int signal_number) { host_->signal (signal_number); }
  /* The runner's exit code once it has ended and closed its pipes. */
  int wait_for_exit ();
  /* The test plugin logs this once it is subscribed and a round trip later. */
  void wait_until_plugin_is_up ();
  /* A "Barrier" signal, once the test plugin says it got it: every signal before it is handled. */
  void wait_until_signals_are_handled ();
  /* The record on the index-th line of standard output, if there is one. */
  std::optional<Record> record (size_t index);

  /* A command that runs the runner: its words come first, the runner's argv after them. */
  std::vector<std::string> wrapper_;
  bool wait_for_ready_line_ = true;
  const char *plugin_path_ = FIXTURE_PLUGIN_PATH;
  bool read_stdout_ = true; /* else nobody reads it: host_->unread_output () is its read end */
  int stdout_fd_ = -1;      /* else standard output is this descriptor (a socket, a terminal) */
  std::unique_ptr<Child> host_;
  LineStream *out_ = nullptr; /* the runner's standard output, while it is read */
  LineStream *err_ = nullptr;
  RadarService radar_{test_bus_address ()};
};

} // namespace runner_test
