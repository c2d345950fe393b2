/* Timeouts of the tests, in one place: every wait on the bus, on a child process or on a call has
 * a nominal length in milliseconds, and the length used is that times RADAR_TEST_TIMEOUT_SCALE (a
 * positive number in the environment, default 1), so that a slow machine (qemu-user) needs one
 * setting. CMake reads the same variable for ctest's timeouts (radar_test_timeout in
 * tests/support/CMakeLists.txt). */
#pragma once

#include <functional>

namespace test_support {

/* RADAR_TEST_TIMEOUT_SCALE, read once; 1 when unset or not a positive number. */
double timeout_scale ();

/* nominal_ms times the scale. */
int scaled_ms (int nominal_ms);

/* How long one awaited thing on the bus may take, before scaling. */
inline constexpr int kWaitMs = 8000;

/* Iterates the default main context until done() holds; false when the scaled timeout passed
 * first. */
bool run_until (const std::function<bool ()> &done, int nominal_ms = kWaitMs);

} // namespace test_support
