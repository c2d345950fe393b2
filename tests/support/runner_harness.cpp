/* The one way a test starts corvane-host. */
#include "runner_harness.h"

#include "timeouts.h"

#include <stdexcept>

namespace test_support {

// Order matters: the wrapper's words must precede the program they run, and the free options
// follow the named ones.
std::vector<std::string> runner_argv (const RunnerLaunch &launch)
{
  std::vector<std::string> argv = launch.wrapper;
  argv.push_back (launch.program);
  auto option = [&argv] (const char *name, const std::string &value) {
    // An empty value drops the option's name too, so no name is left to swallow the next word.
    if (!value.empty ())
      argv.insert (argv.end (), {name, value});
  };
  option ("--plugin", launch.plugin);
  option ("--bus", launch.bus);
  option ("--radar-channel", launch.radar_channel);
  option ("--output", launch.output);
  argv.insert (argv.end (), launch.options.begin (), launch.options.end ());
  return argv;
}

std::unique_ptr<Child> start_runner (const RunnerLaunch &launch)
{
  auto runner = std::make_unique<Child> (runner_argv (launch), launch.child);
  // With wait_ready false the wait is skipped and the runner may still be starting on return.
  if (launch.wait_ready && !run_until ([&runner] { return runner->err ().has_line ("corvane-host: ready"); }))
    throw std::runtime_error ("corvane-host did not say it is ready\n" + runner->err ().transcript ());
  return runner;
}

} // namespace test_support
