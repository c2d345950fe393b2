/* Test main of the plugin's unit tests: criticals are fatal, death tests fork safely. */
#include <gtest/gtest.h>

#include <glib.h>

/* The tests make the plugin ask for tables it cannot get; the sanitizer must answer NULL. */
extern "C" const char *__asan_default_options () { return "allocator_may_return_null=1"; }

int main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
#ifdef RADAR_TESTS_EMULATED
  /* Under qemu-user a death test can only fork: nothing here starts a thread before one. */
  GTEST_FLAG_SET (death_test_style, "fast");
#else
  GTEST_FLAG_SET (death_test_style, "threadsafe");
#endif
  g_log_set_always_fatal (GLogLevelFlags (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  return RUN_ALL_TESTS ();
}
