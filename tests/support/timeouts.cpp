/* The one scale of the tests' timeouts, and waiting under it. */
#include "timeouts.h"

#include <glib.h>

#include <cmath>

namespace test_support {

double timeout_scale ()
{
  static const double scale = [] {
    const char *text = g_getenv ("RADAR_TEST_TIMEOUT_SCALE");
    double value = text != nullptr ? g_ascii_strtod (text, nullptr) : 1.0;
    // Text that is not a number parses as 0 and so gives 1, as do "-2", "nan" and "inf".
    return std::isfinite (value) && value > 0 ? value : 1.0;
  }();
  return scale;
}

int scaled_ms (int nominal_ms)
{
  // Rounded up, so a small scale cannot make a wait zero: 5 ms at 0.1 gives 1 ms.
  double ms = std::ceil (nominal_ms * timeout_scale ());
  return ms < G_MAXINT ? static_cast<int> (ms) : G_MAXINT;
}

bool run_until (const std::function<bool ()> &done, int nominal_ms)
{
  bool expired = false;
  guint watchdog = g_timeout_add (
      static_cast<guint> (scaled_ms (nominal_ms)),
      [] (gpointer data) -> gboolean {
        *static_cast<bool *> (data) = true;
        // The source removes itself here, which is why the code after the loop removes it only
        // when it has not fired.
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done () && !expired)
    g_main_context_iteration (nullptr, TRUE);
  if (!expired)
    g_source_remove (watchdog);
  // Asked afresh, so a condition that came true in the same iteration as the timeout still counts.
  return done ();
}

} // namespace test_support
