/* bench-subscriber: the plain GDBus subscriber that the bridge is measured against. It subscribes
 * to "RadarFailure", unpacks and counts each signal with its receive time, and stops at the
 * sender's sentinel, printing its peak memory and the CPU time of its main and GDBus threads. */
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "bench_bus.h"
#include "bus.h"
#include "radar_bus.h"

namespace {

struct Options {
  char *bus = nullptr;
  char *times = nullptr;
  int timeout_s = 300;
};

struct Subscriber {
  Options options;
  GMainLoop *loop = nullptr;
  guint64 received = 0;
  gint64 first = 0;
  gint64 last = 0;
  std::vector<gint64> times; /* kept only when asked for */
  bool ended = false;
};

void on_signal (GDBusConnection *, const char *, const char *, const char *, const char *,
                GVariant *parameters, gpointer data)
{
  Subscriber &subscriber = *static_cast<Subscriber *> (data);
  gint64 now = g_get_monotonic_time ();
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)")))
    return;
  gint32 code;
  char *name;
  gboolean state;
  g_variant_get (parameters, "(isb)", &code, &name, &state);
  g_free (name);
  if (code == kBenchSentinelCode) {
    subscriber.ended = true;
    g_main_loop_quit (subscriber.loop);
    return;
  }
  if (subscriber.received++ == 0)
    subscriber.first = now;
  subscriber.last = now;
  if (subscriber.options.times != nullptr)
    subscriber.times.push_back (now);
}

gboolean on_timeout (gpointer data)
{
  Subscriber &subscriber = *static_cast<Subscriber *> (data);
  fprintf (stderr, "bench-subscriber: timed out\n");
  g_main_loop_quit (subscriber.loop);
  return G_SOURCE_CONTINUE;
}

void on_closed (GDBusConnection *, gboolean, GError *, gpointer data)
{
  g_main_loop_quit (static_cast<Subscriber *> (data)->loop);
}

/* The peak resident size in KiB, as the kernel accounts it. */
long peak_rss_kib ()
{
  g_autofree char *status = nullptr;
  if (!g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr))
    return -1;
  const char *line = strstr (status, "VmHWM:");
  return line != nullptr ? strtol (line + strlen ("VmHWM:"), nullptr, 10) : -1;
}

/* utime + stime of one of our threads, in clock ticks, as /proc/PID/task/TID/stat gives them. */
long long thread_ticks (const char *tid)
{
  g_autofree char *path = g_strdup_printf ("/proc/self/task/%s/stat", tid);
  g_autofree char *stat = nullptr;
  if (!g_file_get_contents (path, &stat, nullptr, nullptr))
    return -1;
  /* The name may hold spaces and parentheses: the fields are counted after its closing one. */
  const char *p = strrchr (stat, ')');
  if (p == nullptr)
    return -1;
  g_auto (GStrv) fields = g_strsplit (p + 2, " ", 14);
  if (g_strv_length (fields) < 13)
    return -1;
  return g_ascii_strtoll (fields[11], nullptr, 10) + g_ascii_strtoll (fields[12], nullptr, 10);
}

/* The GDBus worker thread is the one named "gdbus"; the main thread's id is the process's. */
void cpu_ticks (long long *main_ticks, long long *reader_ticks)
{
  g_autofree char *self = g_strdup_printf ("%d", static_cast<int> (getpid ()));
  *main_ticks = thread_ticks (self);
  *reader_ticks = -1;
  g_autoptr (GDir) tasks = g_dir_open ("/proc/self/task", 0, nullptr);
  for (const char *tid; tasks != nullptr && (tid = g_dir_read_name (tasks)) != nullptr;) {
    g_autofree char *path = g_strdup_printf ("/proc/self/task/%s/comm", tid);
    g_autofree char *comm = nullptr;
    if (g_file_get_contents (path, &comm, nullptr, nullptr) && g_strcmp0 (g_strchomp (comm), "gdbus") == 0)
      *reader_ticks = thread_ticks (tid);
  }
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  const GOptionEntry entries[] = {
      {"bus", 0, 0, G_OPTION_ARG_STRING, &options.bus, "D-Bus address", "ADDRESS"},
      {"times", 0, 0, G_OPTION_ARG_FILENAME, &options.times,
       "Write each signal's receive time (monotonic us) to FILE", "FILE"},
      {"timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout_s, "Give up after S seconds", "S"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  if (!bench_parse_options (argc, argv, entries, "- count radar failure signals", "bench-subscriber"))
    return FALSE;
  if (options.bus == nullptr || options.timeout_s < 1) {
    fprintf (stderr, "bench-subscriber: --bus is required; --timeout must be sane\n");
    return FALSE;
  }
  return TRUE;
}

} // namespace

int main (int argc, char **argv)
{
  Subscriber subscriber;
  if (!parse_options (&argc, &argv, subscriber.options))
    return 2;
  if (subscriber.options.times != nullptr)
    subscriber.times.reserve (1 << 16);

  g_autoptr (GDBusConnection) connection = test_support::connect_bus (subscriber.options.bus);
  if (connection == nullptr)
    return 1;
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  subscriber.loop = loop;
  g_signal_connect (connection, "closed", G_CALLBACK (on_closed), &subscriber);

  guint subscription = g_dbus_connection_signal_subscribe (
      connection, nullptr, radar_bus::kInterface, radar_bus::kFailureSignal, radar_bus::kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &subscriber, nullptr);
  /* The match rule sent before the round trip is in place once it returns. */
  if (!test_support::bus_barrier (connection))
    return 1;
  guint timeout = g_timeout_add_seconds (subscriber.options.timeout_s, on_timeout, &subscriber);
  printf ("ready\n");
  fflush (stdout);
  g_main_loop_run (loop);

  g_source_remove (timeout);
  g_dbus_connection_signal_unsubscribe (connection, subscription);
  g_signal_handlers_disconnect_by_data (connection, &subscriber);
  int exit_code = subscriber.ended ? 0 : 1;
  if (subscriber.options.times != nullptr &&
      !bench_write_times (subscriber.options.times, subscriber.times)) {
    fprintf (stderr, "bench-subscriber: cannot write %s\n", subscriber.options.times);
    exit_code = 1;
  }
  long long main_ticks, reader_ticks;
  cpu_ticks (&main_ticks, &reader_ticks);
  printf ("cpu %lld %lld\n", main_ticks, reader_ticks);
  printf ("received %" G_GUINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %ld\n",
          subscriber.received, subscriber.first, subscriber.last, peak_rss_kib ());
  fflush (stdout);
  g_free (subscriber.options.bus);
  g_free (subscriber.options.times);
  return exit_code;
}
