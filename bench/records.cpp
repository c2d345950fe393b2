/* bench-records: reads what the bridge measured.
 *   bench-records updates EVENTS [TIMES]  counts the runner's update records up to its first
 *       withdrawal, and writes the time of each channel failure update (one per change) to TIMES;
 *   bench-records declarations EVENTS  counts the declaration records and prints the time of the last;
 *   bench-records latency EMITTED RECEIVED  pairs the k-th emit time with the k-th receive time
 *       and prints the count and the 50th and 99th percentile of the differences, in us. */
#include <json-glib/json-glib.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Updates {
  guint64 total = 0;
  guint64 channel_failure = 0; /* one per change of the channel */
  guint64 any_failure = 0;
  gint64 first = 0;
  gint64 last = 0;
};

/* keys.NAME.value of a record, if it is there. */
JsonNode *key_value (JsonObject *record, const char *name)
{
  JsonObject *keys = json_object_get_object_member (record, "keys");
  if (keys == nullptr || !json_object_has_member (keys, name))
    return nullptr;
  JsonObject *key = json_object_get_object_member (keys, name);
  return key != nullptr && json_object_has_member (key, "value") ? json_object_get_member (key, "value")
                                                                 : nullptr;
}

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

  g_autoptr (JsonParser) parser = json_parser_new ();
  std::set<gint64> channel_failures, any_failures; /* declaration ids */
  Updates updates;
  std::string line;
  guint64 line_number = 0;
  while (std::getline (events, line)) {
    line_number++;
    g_autoptr (GError) error = nullptr;
    if (!json_parser_load_from_data (parser, line.c_str (), static_cast<gssize> (line.size ()), &error) ||
        !JSON_NODE_HOLDS_OBJECT (json_parser_get_root (parser))) {
      fprintf (stderr, "bench-records: %s:%" G_GUINT64_FORMAT ": not a record\n", events_path, line_number);
      return 1;
    }
    JsonObject *record = json_node_get_object (json_parser_get_root (parser));
    const char *event = json_object_get_string_member (record, "event");
    gint64 id = json_object_get_int_member (record, "id");
    if (g_strcmp0 (event, "withdraw") == 0)
      break; /* the sentinel's rebuild: the stream is over */
    JsonNode *disruption = key_value (record, "disruption");
    if (g_strcmp0 (event, "declare") == 0 && disruption != nullptr) {
      JsonNode *channel = key_value (record, "channel");
      bool any = channel != nullptr && json_node_get_int (channel) == -1;
      (any ? any_failures : channel_failures).insert (id);
      continue;
    }
    if (g_strcmp0 (event, "update") != 0)
      continue;
    gint64 monotonic = json_object_get_int_member (record, "monotonic_us");
    if (updates.total++ == 0)
      updates.first = monotonic;
    updates.last = monotonic;
    if (disruption == nullptr)
      continue;
    if (channel_failures.count (id) != 0) {
      updates.channel_failure++;
      if (times != nullptr)
        fprintf (times, "%" G_GINT64_FORMAT "\n", monotonic);
    } else if (any_failures.count (id) != 0) {
      updates.any_failure++;
    }
  }
  if (times != nullptr && fclose (times) != 0)
    return 1;
  printf ("%" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GINT64_FORMAT
          " %" G_GINT64_FORMAT "\n",
          updates.total, updates.channel_failure, updates.any_failure, updates.first, updates.last);
  return 0;
}

int count_declarations (const char *events_path)
{
  std::ifstream events (events_path);
  if (!events) {
    fprintf (stderr, "bench-records: cannot read %s\n", events_path);
    return 1;
  }
  g_autoptr (JsonParser) parser = json_parser_new ();
  guint64 count = 0;
  gint64 last = 0;
  std::string line;
  while (std::getline (events, line)) {
    if (!json_parser_load_from_data (parser, line.c_str (), static_cast<gssize> (line.size ()), nullptr) ||
        !JSON_NODE_HOLDS_OBJECT (json_parser_get_root (parser))) {
      fprintf (stderr, "bench-records: %s: not a record: %s\n", events_path, line.c_str ());
      return 1;
    }
    JsonObject *record = json_node_get_object (json_parser_get_root (parser));
    if (g_strcmp0 (json_object_get_string_member (record, "event"), "declare") != 0)
      continue;
    count++;
    last = json_object_get_int_member (record, "monotonic_us");
  }
  printf ("%" G_GUINT64_FORMAT " %" G_GINT64_FORMAT "\n", count, last);
  return 0;
}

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
  size_t count = std::min (emitted.size (), received.size ());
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
