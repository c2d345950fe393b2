/* What the bridge benchmark's bus programs share besides the test-support library: the sentinel,
 * their options, and the file of monotonic times they leave for bench-records. */
#pragma once

#include <gio/gio.h>

#include <vector>

/* Receivers stop at it; the plugin takes it for a reason it does not know and reads the status
 * again, which its host reports. */
constexpr gint32 kBenchSentinelCode = 1000000;

/* Parses the command line against entries (NULL-terminated); false after a line on stderr that
 * names program when it is not understood. */
gboolean bench_parse_options (int *argc, char ***argv, const GOptionEntry *entries, const char *summary,
                              const char *program);

/* One time (us) per line, in order. */
gboolean bench_write_times (const char *path, const std::vector<gint64> &times);
