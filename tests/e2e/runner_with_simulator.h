/* The fixture of the end-to-end tests: the runner against the simulator on a private bus of the
 * test's own. The processes, their lines, the bus, the records and the radar service come from
 * the test-support library (tests/support). */
#pragma once

#include "child.h"
#include "private_bus.h"
#include "runner_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace e2e {

using test_support::Child;
using test_support::Clock;
using test_support::deadline_in;
using test_support::LineStream;
using test_support::PrivateBus;
using test_support::RunnerLaunch;

/* Paths that CMake hands to the tests. */
inline std::string radar_sim_path () { return E2E_RADAR_SIM; }

/* corvane-host with the plugin, on no bus yet. */
inline RunnerLaunch plugin_runner () { return {E2E_CORVANE_HOST, E2E_PLUGIN}; }

/* A test of the runner against the simulator, on a bus of the test's own. */
class RunnerWithSimulator : public testing::Test {
protected:
  void SetUp () override { bus_ = std::make_unique<PrivateBus> (); }

  /* radar-sim serving reasons (NAME=CODE[:STATE],...; empty: its defaults), once it owns the name. */
  void start_sim (const std::string &reasons = "");
  /* Commands to the simulator, one a line. */
  void sim (const std::vector<std::string> &commands);
  /* corvane-host with the plugin on the test's bus. */
  RunnerLaunch runner_on_bus () const
  {
    RunnerLaunch launch = plugin_runner ();
    launch.bus = bus_->address ();
    return launch;
  }
  /* What the runner and the simulator wrote so far on standard error, and on standard output too
   * when with_output: for failure messages. */
  std::string children_transcripts (bool with_output) const;

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> runner_;
};

} // namespace e2e
