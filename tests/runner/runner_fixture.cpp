/* The runner's tests' fixtures. */
#include "runner_fixture.h"

#include "timeouts.h"

#include <sys/wait.h>

#include <algorithm>

namespace runner_test {

namespace {

// Runs corvane-host as a child process in two ways: run_host waits for its end and hands back the
// outcome, while RunnerLive::start leaves it running for a test to drive with signals and the
// radar service. start sets host_, err_ and, when standard output is read, out_, so it has to come
// before the methods that wait or look at lines. Those waits go through run_until and see the
// lines that the child has written so far.
ChildOptions options_with (const Environment &env)
{
  ChildOptions options;
  for (const auto &[name, value] : env)
    options.environment.push_back (name + "=" + value);
  return options;
}

} // namespace

Outcome run_host (const std::vector<std::string> &args, const Environment &env)
{
  RunnerLaunch launch{CORVANE_HOST_PATH};
  launch.options = args;
  return run_to_end (runner_argv (launch), options_with (env));
}

std::vector<std::string> file_lines (const std::string &path)
{
  g_autofree char *text = nullptr;
  std::vector<std::string> lines;
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return lines;
  g_auto (GStrv) split = g_strsplit (text, "\n", -1);
  for (char **line = split; *line != nullptr; line++)
    if (**line != '\0')
      lines.emplace_back (*line);
  return lines;
}

bool poll_until (const std::function<bool ()> &done)
{
  // The callback does nothing: its 5 ms tick only wakes the main loop, so that done is looked at
  // again even when no event arrives.
  guint tick = g_timeout_add (
      5, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = run_until (done);
  g_source_remove (tick);
  return met;
}

void RunnerLive::TearDown ()
{
  // Both point into the child that host_ owns, so they are cleared before it goes.
  out_ = err_ = nullptr;
  host_.reset ();
}

void RunnerLive::start (const std::vector<std::string> &args, const char *bus, const Environment &env)
{
  RunnerLaunch launch{CORVANE_HOST_PATH, plugin_path_, bus != nullptr ? bus : test_bus_address ()};
  launch.options = args;
  launch.wrapper = wrapper_;
  launch.child = options_with (env);
  launch.child.read_output = read_stdout_;
  launch.child.output_fd = stdout_fd_;
  launch.wait_ready = wait_for_ready_line_;
  host_ = start_runner (launch);
  out_ = host_->has_out () ? &host_->out () : nullptr;
  err_ = &host_->err ();
}

int RunnerLive::stop_and_time (gint64 *elapsed_ms)
{
  // Monotonic microseconds, so a change of the wall clock does not matter: 1500000 apart is 1500
  // ms. The span also covers the closing of the runner's pipes.
  gint64 sent = g_get_monotonic_time ();
  send (SIGTERM);
  int code = wait_for_exit ();
  *elapsed_ms = (g_get_monotonic_time () - sent) / 1000;
  return code;
}

bool RunnerLive::err_has_line_with (const char *text) const
{
  return std::any_of (err_->lines ().begin (), err_->lines ().end (),
                      [text] (const std::string &line) { return line.find (text) != std::string::npos; });
}

std::string RunnerLive::wait_for_err (const std::string &prefix)
{
  std::string found;
  // The scan does not stop at a match, so the latest of several matching lines is returned. On a
  // timeout the test is marked failed and the caller gets an empty string.
  EXPECT_TRUE (run_until ([&] {
    for (const std::string &line : err_->lines ())
      if (line.rfind (prefix, 0) == 0)
        found = line;
    return !found.empty ();
  })) << "no line "
      << prefix;
  return found;
}

int RunnerLive::wait_for_exit ()
{
  // The streams have to end first, so that the last lines are in before a test looks at them.
  // Without a read standard output, stderr alone decides.
  if (!run_until ([this] { return (out_ == nullptr || out_->at_end ()) && err_->at_end (); })) {
    ADD_FAILURE () << "the runner did not end";
    return -1;
  }
  std::optional<int> status = host_->wait_exit (deadline_in ());
  EXPECT_TRUE (status.has_value ());
  // A runner killed by a signal fails the test here, even though a code is still returned.
  EXPECT_TRUE (status.has_value () && WIFEXITED (*status));
  return status.has_value () ? exit_code_of (*status) : -1;
}

void RunnerLive::wait_until_plugin_is_up ()
{
  // The plugin logs the number of entries in the status dictionary; the test's radar service has
  // to answer with 4.
  ASSERT_TRUE (run_until ([this] {
    return err_->has_line ("corvane-host: DEBUG: test plugin up with 4 reasons");
  })) << "stderr: "
      << (err_->lines ().empty () ? "" : err_->lines ().back ());
}

void RunnerLive::wait_until_signals_are_handled ()
{
  // Drops the lines read so far, or the barrier line of an earlier call would end this wait at
  // once.
  err_->forget ();
  ASSERT_TRUE (radar_.emit (0, "Barrier", true));
  ASSERT_TRUE (run_until ([this] { return err_->has_line ("corvane-host: DEBUG: test plugin: barrier"); }))
      << err_->transcript ();
}

std::optional<Record> RunnerLive::record (size_t index)
{
  if (index >= out_->lines ().size ())
    return std::nullopt;
  return parse_record (out_->lines ()[index]);
}

} // namespace runner_test
