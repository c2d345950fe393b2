/* What the bridge benchmark's bus programs share besides the test-support library: the sentinel
 * and the file of monotonic times they leave for bench-records. */
#pragma once

#include <gio/gio.h>

#include <vector>

/* Receivers stop at it; the plugin takes it for a reason it does not know and reads the status
 * again, which its host reports. */
constexpr gint32 kBenchSentinelCode = 1000000;

/* One time (us) per line, in order. */
gboolean bench_write_times (const char *path, const std::vector<gint64> &times);
