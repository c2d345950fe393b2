/* bench-records: reads what the bridge measured.
 *   bench-records updates EVENTS [TIMES]  counts the runner's update records up to its first
 *       withdrawal, and writes the time of each channel failure update (one per change) to TIMES;
 *   bench-records declarations EVENTS  counts the declaration records and prints the time of the last;
 *   bench-records latency EMITTED RECEIVED  pairs the k-th emit time with the k-th receive time
 *       and prints the count and the 50th and 99th percentile of the differences, in us. */
#include <glib.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "records.h"

namespace {

// Total takes in updates of every kind, so the two failure counts together may be smaller. The
// times stay 0 when there was no update.
struct Updates {
  guint64 total = 0;
  guint64 channel_failure = 0; /* one per change of the channel */
  guint64 any_failure = 0;
  gint64 first = 0;
  gint64 last = 0;
};

// Works in one pass: declarations sort the ids into two sets, and later updates are looked up
// there. A declaration must therefore stand before its updates, or they count in the total only.
int count_updates (const char *events_path, const char *times_path)
{
  std::ifstream events (events_path);
  if (!events) {
    fprintf (stderr, "bench-records: cannot read %s\n", events_path);
    return 1;
  }
  FILE *times = times_path != nullptr ? fopen (times_path, "w") : nullptr;
  if (times_path != nullptr && times == nullptr) {
    fprintf (stderr, "bench-records: cannot write %s\n", times_path);
    return 1;
  }

  std::set<gint64> channel_failures, any_failures; /* declaration ids */
  Updates updates;
  std::string line;
  guint64 line_number = 0;
  while (std::getline (events, line)) {
    line_number++;
    std::string error;
    std::optional<test_support::Record> record = test_support::parse_record (line, &error);
    if (!record.has_value ()) {
      fprintf (stderr, "bench-records: %s:%" G_GUINT64_FORMAT ": not a record: %s\n", events_path,
               line_number, error.c_str ());
      return 1;
    }
    // Lines after this one are not even parsed, so a malformed one there goes unreported.
    if (record->event == "withdraw")
      break; /* the sentinel's rebuild: the stream is over */
    // Only the presence of the item matters here, not its value.
    bool failure = record->value ("disruption").has_value ();
    // Channel "-1" goes to the any set; every other channel, and a record without one, goes to the
    // channel set.
    if (record->event == "declare" && failure) {
      (record->value ("channel") == "-1" ? any_failures : channel_failures).insert (record->id);
      continue;
    }
    if (record->event != "update")
      continue;
    // The increment comes after the comparison, so this holds for the first update alone.
    if (updates.total++ == 0)
      updates.first = record->monotonic_us;
    updates.last = record->monotonic_us;
    if (!failure)
      continue;
    // An id in neither set adds to the total only. The time is written here, next to the count, so
    // TIMES has as many lines as channel_failure.
    if (channel_failures.count (record->id) != 0) {
      updates.channel_failure++;
      if (times != nullptr)
        fprintf (times, "%" G_GINT64_FORMAT "\n", record->monotonic_us);
    } else if (any_failures.count (record->id) != 0) {
      updates.any_failure++;
    }
  }
  // Buffered output may reach the disk only on closing, so a failed write can show up here; the
  // counts are then not printed.
  if (times != nullptr && fclose (times) != 0)
    return 1;
  printf ("%" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GINT64_FORMAT
          " %" G_GINT64_FORMAT "\n",
          updates.total, updates.channel_failure, updates.any_failure, updates.first, updates.last);
  return 0;
}

// Unlike count_updates, reads on past withdrawals to the end of the file. Without a declaration it
// prints "0 0".
int count_declarations (const char *events_path)
{
  std::ifstream events (events_path);
  if (!events) {
    fprintf (stderr, "bench-records: cannot read %s\n", events_path);
    return 1;
  }
  guint64 count = 0;
  gint64 last = 0;
  std::string line;
  while (std::getline (events, line)) {
    std::string error;
    std::optional<test_support::Record> record = test_support::parse_record (line, &error);
    if (!record.has_value ()) {
      fprintf (stderr, "bench-records: %s: not a record (%s): %s\n", events_path, error.c_str (),
               line.c_str ());
      return 1;
    }
    if (record->event != "declare")
      continue;
    count++;
    // The last in file order, which is not compared with earlier times.
    last = record->monotonic_us;
  }
  printf ("%" G_GUINT64_FORMAT " %" G_GINT64_FORMAT "\n", count, last);
  return 0;
}

// Extraction stops at the end of the file or at text that is no number, and eof tells the two
// apart. An empty file gives true and no times; a file that did not open, or one with a word such
// as "abc" in the middle, gives false.
bool read_times (const char *path, std::vector<gint64> &times)
{
  std::ifstream file (path);
  gint64 t;
  while (file >> t)
    times.push_back (t);
  return file.eof ();
}

gint64 percentile (std::vector<gint64> sorted, double p)
{
  size_t rank = static_cast<size_t> (p * static_cast<double> (sorted.size () - 1) + 0.5);
  return sorted[std::min (rank, sorted.size () - 1)];
}

int latency (const char *emitted_path, const char *received_path)
{
  std::vector<gint64> emitted, received;
  if (!read_times (emitted_path, emitted) || !read_times (received_path, received)) {
    fprintf (stderr, "bench-records: cannot read %s or %s\n", emitted_path, received_path);
    return 1;
  }
  // Surplus times at the end of the longer list are ignored. Pairs are made by position alone, so
  // both files must list the same events in the same order and on the same clock.
  size_t count = std::min (emitted.size (), received.size ());
  // Must come before percentile, which cannot take an empty list.
  if (count == 0) {
    fprintf (stderr, "bench-records: no pairs\n");
    return 1;
  }
  std::vector<gint64> latencies (count);
  for (size_t k = 0; k < count; k++)
    latencies[k] = received[k] - emitted[k];
  std::sort (latencies.begin (), latencies.end ());
  printf ("%zu %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", count, percentile (latencies, 0.50),
          percentile (latencies, 0.99));
  return 0;
}

} // namespace

int main (int argc, char **argv)
{
  if (argc >= 3 && argc <= 4 && g_strcmp0 (argv[1], "updates") == 0)
    return count_updates (argv[2], argc == 4 ? argv[3] : nullptr);
  if (argc == 3 && g_strcmp0 (argv[1], "declarations") == 0)
    return count_declarations (argv[2]);
  if (argc == 4 && g_strcmp0 (argv[1], "latency") == 0)
    return latency (argv[2], argv[3]);
  fprintf (stderr,
           "usage: bench-records updates EVENTS [TIMES] | declarations EVENTS | latency EMITTED RECEIVED\n");
  return 2;
}
