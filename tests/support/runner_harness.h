/* The one way a test starts corvane-host: the argv from its parts (the program, the plugin, the
 * bus, the radar channel, the output, more options, a wrapper command), started as a Child with its
 * environment, and, where asked, waited for until it says it is ready. */
#pragma once

#include "child.h"

#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct RunnerLaunch {
  std::string program{};              /* corvane-host as the build gives it */
  std::string plugin{};               /* --plugin; empty: none */
  std::string bus{};                  /* --bus; empty: none */
  std::string radar_channel{};        /* --radar-channel; empty: none */
  std::string output{};               /* --output; empty: the runner's default */
  std::vector<std::string> options{}; /* after those, as they stand */
  std::vector<std::string> wrapper{}; /* a command that runs the runner: its words come first */
  ChildOptions child{};               /* the environment and standard output */
  bool wait_ready = true;             /* until "corvane-host: ready" */
};

/* The command line of the launch. */
std::vector<std::string> runner_argv (const RunnerLaunch &launch);

/* The runner started; with wait_ready, once its ready line has come (the main context iterated
 * meanwhile, as run_until does). A runner that does not say it in time is a std::runtime_error
 * with what it wrote on standard error. */
std::unique_ptr<Child> start_runner (const RunnerLaunch &launch);

} // namespace test_support
