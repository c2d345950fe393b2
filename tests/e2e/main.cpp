/* Test main of the end-to-end suites: a critical in the test process is a failure, not a note. */
#include <glib.h>
#include <gtest/gtest.h>

int main (int argc, char **argv)
{
  g_log_set_always_fatal (
      static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FATAL_MASK));
  testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
