/* bench-sender: owns the radar service's name on a bus, serves "FailureStatus" (printing the time
 * of each read, for the start-up figures), and on SIGUSR1 emits a stream of "RadarFailure" changes
 * (as fast as the bus takes them, or paced), then a sentinel signal with a code beyond every reason
 * (unless told not to: a runner takes it for a new status and publishes its events again). */
#include <gio/gio.h>
#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "bench_bus.h"
#include "radar_service.h"

using test_support::Reason;

namespace {

/* The stream's reasons: the default ones. */
const int kStreamReasons = static_cast<int> (radar_service::default_reasons ().size ());
/* The reason whose state alternates in the "single" pattern. */
constexpr int kSingleReason = 1;

constexpr char kSentinelName[] = "End";

struct Options {
  char *bus = nullptr;
  int count = 1000;
  int reasons = kStreamReasons; /* the status lists the stream's reasons, then made-up ones */
  int rate = 0;                 /* changes per second; 0: as fast as the bus takes them */
  int flush_every = 64;         /* bounds what waits in our outgoing queue */
  char *pattern = nullptr;
  char *emit_times = nullptr;
  int timeout_s = 300;
  gboolean no_sentinel = FALSE;
};

struct Sender {
  Options options;
  test_support::RadarService *service = nullptr;
  GMainLoop *loop = nullptr;
  int exit_code = 0;
};

/* The default reasons, then made-up ones up to count, all off. */
std::vector<Reason> served_reasons (int count)
{
  std::vector<Reason> reasons = radar_service::default_reasons ();
  for (gint32 code = static_cast<gint32> (reasons.size ()); code < count; code++)
    reasons.push_back ({"Reason" + std::to_string (code), code, false});
  return reasons;
}

/* The k-th change: either the reasons in turn, or one reason; each reason's state alternates from
 * the false that the status starts with, so every signal is a change. */
void change_at (const Sender &sender, int k, const Reason **reason, gboolean *state)
{
  const std::vector<Reason> &reasons = radar_service::default_reasons ();
  if (g_strcmp0 (sender.options.pattern, "single") == 0) {
    *reason = &reasons[kSingleReason];
    *state = k % 2 == 0;
    return;
  }
  int n = static_cast<int> (reasons.size ());
  *reason = &reasons[static_cast<size_t> (k % n)];
  *state = (k / n) % 2 == 0;
}

void sleep_until (gint64 monotonic_us)
{
  struct timespec when = {static_cast<time_t> (monotonic_us / G_USEC_PER_SEC),
                          static_cast<long> (monotonic_us % G_USEC_PER_SEC) * 1000};
  while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
  }
}

/* Ends the run with exit code 1, after a line on stderr when why is given. */
void fail (Sender &sender, const char *why)
{
  if (why != nullptr)
    fprintf (stderr, "bench-sender: %s\n", why);
  sender.exit_code = 1;
  g_main_loop_quit (sender.loop);
}

gboolean flush (Sender &sender)
{
  g_autoptr (GError) error = nullptr;
  if (!g_dbus_connection_flush_sync (sender.service->connection (), nullptr, &error)) {
    fprintf (stderr, "bench-sender: flush failed: %s\n", error->message);
    return FALSE;
  }
  return TRUE;
}

/* The main loop is blocked while the stream goes out; no property read is expected meanwhile. */
gboolean on_go (gpointer data)
{
  Sender &sender = *static_cast<Sender *> (data);
  const Options &options = sender.options;
  std::vector<gint64> times;
  times.reserve (options.emit_times != nullptr ? options.count : 0);

  gint64 start = g_get_monotonic_time ();
  gint64 first = 0, last = 0;
  for (int k = 0; k < options.count; k++) {
    const Reason *reason;
    gboolean state;
    change_at (sender, k, &reason, &state);
    if (options.rate > 0)
      sleep_until (start + static_cast<gint64> (k) * G_USEC_PER_SEC / options.rate);
    gint64 now = g_get_monotonic_time ();
    if (!sender.service->emit (reason->code, reason->name.c_str (), state, false)) {
      fail (sender, nullptr);
      return G_SOURCE_CONTINUE;
    }
    if (options.emit_times != nullptr)
      times.push_back (now);
    first = k == 0 ? now : first;
    last = now;
    if (options.flush_every > 0 && (k + 1) % options.flush_every == 0 && !flush (sender)) {
      fail (sender, nullptr);
      return G_SOURCE_CONTINUE;
    }
  }
  if ((!options.no_sentinel && !sender.service->emit (kBenchSentinelCode, kSentinelName, false, false)) ||
      !flush (sender) || (options.emit_times != nullptr && !bench_write_times (options.emit_times, times))) {
    fail (sender, "could not finish the stream");
    return G_SOURCE_CONTINUE;
  }
  printf ("done %d %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", options.count, first, last);
  fflush (stdout);
  return G_SOURCE_CONTINUE;
}

gboolean on_quit (gpointer data)
{
  g_main_loop_quit (static_cast<Sender *> (data)->loop);
  return G_SOURCE_CONTINUE;
}

gboolean on_timeout (gpointer data)
{
  fail (*static_cast<Sender *> (data), "timed out");
  return G_SOURCE_CONTINUE;
}

void on_closed (GDBusConnection *, gboolean, GError *, gpointer data)
{
  fail (*static_cast<Sender *> (data), "lost the bus");
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  const GOptionEntry entries[] = {
      {"bus", 0, 0, G_OPTION_ARG_STRING, &options.bus, "D-Bus address", "ADDRESS"},
      {"count", 0, 0, G_OPTION_ARG_INT, &options.count, "Changes to emit", "N"},
      {"reasons", 0, 0, G_OPTION_ARG_INT, &options.reasons, "Reasons in the status (at least 4)", "N"},
      {"rate", 0, 0, G_OPTION_ARG_INT, &options.rate, "Changes per second (0: as fast as possible)", "R"},
      {"flush-every", 0, 0, G_OPTION_ARG_INT, &options.flush_every, "Flush after every N signals", "N"},
      {"pattern", 0, 0, G_OPTION_ARG_STRING, &options.pattern, "cycle (default) or single", "P"},
      {"emit-times", 0, 0, G_OPTION_ARG_FILENAME, &options.emit_times,
       "Write each change's emit time (monotonic us) to FILE", "FILE"},
      {"timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout_s, "Give up after S seconds", "S"},
      {"no-sentinel", 0, 0, G_OPTION_ARG_NONE, &options.no_sentinel, "End the stream without the sentinel",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  if (!bench_parse_options (argc, argv, entries, "- emit radar failure changes", "bench-sender"))
    return FALSE;
  if (options.bus == nullptr || options.count < 1 || options.rate < 0 || options.timeout_s < 1 ||
      options.reasons < kStreamReasons || options.reasons >= kBenchSentinelCode ||
      (options.pattern != nullptr && g_strcmp0 (options.pattern, "cycle") != 0 &&
       g_strcmp0 (options.pattern, "single") != 0)) {
    fprintf (stderr,
             "bench-sender: --bus is required; --count, --reasons, --rate and --timeout must be sane\n");
    return FALSE;
  }
  return TRUE;
}

} // namespace

int main (int argc, char **argv)
{
  Sender sender;
  if (!parse_options (&argc, &argv, sender.options))
    return 2;

  /* Serves on a thread of its own; each read's time is printed for the start-up figures. */
  test_support::RadarService service (sender.options.bus, served_reasons (sender.options.reasons));
  GDBusConnection *connection = service.connection ();
  if (connection == nullptr)
    return 1;
  service.on_read ([] {
    printf ("status-read %" G_GINT64_FORMAT "\n", g_get_monotonic_time ());
    fflush (stdout);
  });
  sender.service = &service;
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  sender.loop = loop;
  g_signal_connect (connection, "closed", G_CALLBACK (on_closed), &sender);
  if (!service.own ())
    return 1;

  guint sources[] = {g_unix_signal_add (SIGUSR1, on_go, &sender),
                     g_unix_signal_add (SIGTERM, on_quit, &sender),
                     g_unix_signal_add (SIGINT, on_quit, &sender),
                     g_timeout_add_seconds (sender.options.timeout_s, on_timeout, &sender)};
  printf ("owned %s\n", radar_bus::kServiceName);
  fflush (stdout);
  g_main_loop_run (loop);

  for (guint id : sources)
    g_source_remove (id);
  g_signal_handlers_disconnect_by_data (connection, &sender);
  g_free (sender.options.bus);
  g_free (sender.options.pattern);
  g_free (sender.options.emit_times);
  return sender.exit_code;
}
