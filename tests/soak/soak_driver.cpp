/* soak-driver: starts a private bus and corvane-host with the plugin on it, plays the radar service
 * for many up and down cycles and signals, reads the runner's event records as they come, and
 * checks that every change sent while the service is up arrives as its updates, that every cycle's
 * events are withdrawn, that the runner's memory stays flat, and that it stops with exit code 0 and
 * no warning. Prints the figures; exits 0 only when nothing was lost. */
#include <gio/gio.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "expected_records.h"
#include "private_bus.h"
#include "radar_service.h"
#include "records.h"
#include "runner_harness.h"
#include "timeouts.h"

using namespace test_support;

namespace {

/* The default reasons, whose codes are their places: 0 to 3. */
const std::vector<Reason> &kReasons = radar_service::default_reasons ();
/* Failure events for the channel and for Any, the tampering and the scene-change event. */
const size_t kEventsPerCycle = 2 * kReasons.size () + 2;
constexpr int kChannel = 1;

struct Options {
  char *host = nullptr;
  char *plugin = nullptr;
  int cycles = 10000;
  int signals = 1000000;
  int seconds = 600;
  int seed = 1;
};

struct Soak {
  Options options;
  RadarService *service = nullptr;
  Child *host = nullptr;
  gint64 deadline = 0;
  GRand *rand = nullptr;
  std::vector<Reason> reasons = kReasons; /* as the service serves them now */

  /* The runner's log lines that warn or worse, and how many there were. */
  std::vector<std::string> warnings;
  guint64 warning_lines = 0;

  /* What the records tell: the declared events, and the updates still due. */
  EventBook book;
  std::vector<std::string> cycle_declares; /* the declarations of this cycle, rendered */
  std::deque<std::string> expected;
  guint64 declares = 0, withdraws = 0, snapshots = 0;
  guint64 changes = 0, updates_expected = 0, updates_received = 0, unexpected = 0;
  std::vector<std::string> mismatches;
  std::vector<std::string> snapshot_lines;

  int cycles_done = 0;
  long signals_sent = 0;
  long rss[3] = {-1, -1, -1};
};

/* ---- the runner's records ---- */

void take_record (Soak &soak, const std::string &line)
{
  std::string error;
  std::optional<Record> record = parse_record (line, &error);
  if (!record.has_value ()) {
    soak.mismatches.push_back ("not a record (" + error + "): " + line);
    return;
  }
  std::string got = soak.book.take (*record);
  if (record->event == "declare") {
    soak.cycle_declares.push_back (got);
    soak.declares++;
  } else if (record->event == "withdraw") {
    soak.withdraws++;
  } else if (record->event == "snapshot") {
    soak.snapshot_lines.push_back (got);
    soak.snapshots++;
  } else if (record->event == "update") {
    soak.updates_received++;
    if (soak.expected.empty () || soak.expected.front () != got) {
      soak.unexpected++;
      if (soak.mismatches.size () < 5)
        soak.mismatches.push_back (got + ", expected " +
                                   (soak.expected.empty () ? "none" : soak.expected.front ()));
    } else {
      soak.expected.pop_front ();
    }
  }
}

void take_log_line (Soak &soak, const std::string &line)
{
  for (const char *level : {"WARNING", "CRITICAL", "ERROR"})
    if (line.rfind (std::string ("corvane-host: ") + level, 0) == 0) {
      if (soak.warning_lines++ < 5)
        soak.warnings.push_back (line);
      return;
    }
}

/* Runs the loop (reading records) until done holds; false when the end of the records, the
 * watchdog of one wait (10 s, scaled) or the run's deadline comes first: what the runner lost
 * never comes. */
template <typename Done> bool wait_for (Soak &soak, const char *what, Done done)
{
  if (g_get_monotonic_time () < soak.deadline &&
      run_until ([&] { return done () || soak.host->out ().at_end (); }, 10000) && done ())
    return true;
  soak.mismatches.push_back ("cycle " + std::to_string (soak.cycles_done) + ": gave up waiting for " + what);
  return false;
}

long vm_rss_kb (int pid)
{
  g_autofree char *path = g_strdup_printf ("/proc/%d/status", pid);
  g_autofree char *text = nullptr;
  if (!g_file_get_contents (path, &text, nullptr, nullptr))
    return -1;
  const char *line = strstr (text, "VmRSS:");
  return line != nullptr ? strtol (line + 6, nullptr, 10) : -1;
}

/* ---- one cycle ---- */

/* What the declarations of a start-up, or a snapshot, show of the current states; sorted. */
std::vector<std::string> expected_events (const Soak &soak, const char *event)
{
  std::vector<std::string> out = declarations_of (soak.reasons, kChannel);
  for (std::string &record : out)
    record.replace (0, std::string ("declare").size (), event);
  std::sort (out.begin (), out.end ());
  return out;
}

/* One signal; a change queues the updates it must produce, in the plugin's order. */
void send_signal (Soak &soak, int code, bool value)
{
  Reason &reason = soak.reasons[static_cast<size_t> (code)];
  if (reason.state != value) {
    reason.state = value;
    soak.service->set_state (code, value);
    soak.changes++;
    std::vector<std::string> updates = updates_of (reason, value, kChannel);
    soak.expected.insert (soak.expected.end (), updates.begin (), updates.end ());
    soak.updates_expected += updates.size ();
  }
  (void) soak.service->emit (reason.code, reason.name.c_str (), value, false);
  soak.signals_sent++;
}

bool run_cycle (Soak &soak, long signals)
{
  /* Changes while the service is away: the next read must bring them. */
  for (Reason &reason : soak.reasons)
    if (g_rand_int_range (soak.rand, 0, 4) == 0) {
      reason.state = !reason.state;
      soak.service->set_state (reason.code, reason.state);
    }

  soak.cycle_declares.clear ();
  if (!soak.service->own ())
    return false;
  /* All declared means the subscription is in place: the Any events come after it. */
  if (!wait_for (soak, "the declarations", [&] { return soak.cycle_declares.size () >= kEventsPerCycle; }))
    return false;
  std::vector<std::string> got = soak.cycle_declares;
  std::sort (got.begin (), got.end ());
  if (got != expected_events (soak, "declare")) {
    soak.mismatches.push_back ("cycle " + std::to_string (soak.cycles_done) +
                               ": declarations do not show the status read");
    return false;
  }

  for (long i = 0; i < signals; i++) {
    int code = g_rand_int_range (soak.rand, 0, static_cast<gint32> (soak.reasons.size ()));
    /* The last signal of a cycle is a change: its updates show that everything before it arrived. */
    bool value =
        i == signals - 1 ? !soak.reasons[static_cast<size_t> (code)].state : g_rand_boolean (soak.rand);
    send_signal (soak, code, value);
    if ((i & 255) == 255 && !wait_for (soak, "the updates", [&] { return soak.expected.size () < 2048; }))
      return false; /* keeps the queues of the bus and the runner short */
  }
  if (!wait_for (soak, "the updates", [&] { return soak.expected.empty () || soak.unexpected > 0; }) ||
      soak.unexpected > 0)
    return false;

  if (soak.cycles_done == soak.options.cycles / 2) {
    soak.rss[1] = vm_rss_kb (soak.host->pid ());
    soak.snapshot_lines.clear ();
    soak.host->signal (SIGUSR1);
    if (!wait_for (soak, "the snapshot", [&] { return soak.snapshot_lines.size () >= kEventsPerCycle; }))
      return false;
    std::vector<std::string> snapshot = soak.snapshot_lines;
    std::sort (snapshot.begin (), snapshot.end ());
    if (snapshot != expected_events (soak, "snapshot"))
      soak.mismatches.push_back ("the snapshot does not show the current states");
  }

  if (!soak.service->release ())
    return false;
  if (!wait_for (soak, "the withdrawals", [&] { return soak.book.empty (); }))
    return false;
  soak.cycles_done++;
  return true;
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  const GOptionEntry entries[] = {
      {"host", 0, 0, G_OPTION_ARG_FILENAME, &options.host, "corvane-host", "PATH"},
      {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &options.plugin, "The plugin it runs", "PATH"},
      {"cycles", 0, 0, G_OPTION_ARG_INT, &options.cycles, "Up and down cycles (10000)", "N"},
      {"signals", 0, 0, G_OPTION_ARG_INT, &options.signals, "Signals in all (1000000)", "N"},
      {"seconds", 0, 0, G_OPTION_ARG_INT, &options.seconds, "Give up after this long (600)", "S"},
      {"seed", 0, 0, G_OPTION_ARG_INT, &options.seed, "Random seed (1)", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- soak corvane-host with the radar service");
  g_autoptr (GError) error = nullptr;
  g_option_context_add_main_entries (context, entries, nullptr);
  if (!g_option_context_parse (context, argc, argv, &error)) {
    fprintf (stderr, "soak-driver: %s\n", error->message);
    return FALSE;
  }
  if (options.host == nullptr || options.plugin == nullptr || options.cycles <= 0 ||
      options.signals < options.cycles) {
    fprintf (stderr, "soak-driver: --host and --plugin are needed; signals >= cycles > 0\n");
    return FALSE;
  }
  return TRUE;
}

/* The first cycles warm the runner's caches up; from the middle on, the memory must hold still. */
long rss_margin_kb (const Soak &soak) { return std::max (256L, soak.rss[1] / 50); }

bool memory_flat (const Soak &soak)
{
  return soak.rss[1] > 0 && soak.rss[2] > 0 && soak.rss[2] - soak.rss[1] <= rss_margin_kb (soak);
}

void report (const Soak &soak, double seconds, bool complete)
{
  const Options &o = soak.options;
  printf ("soak: cycles %d/%d, signals %ld/%d (%" G_GUINT64_FORMAT
          " changes), property reads %" G_GUINT64_FORMAT ", %.1f s%s\n",
          soak.cycles_done, o.cycles, soak.signals_sent, o.signals, soak.changes,
          static_cast<guint64> (soak.service->reads ()), seconds, complete ? "" : " - STOPPED EARLY");
  printf ("soak: updates received %" G_GUINT64_FORMAT " for %" G_GUINT64_FORMAT
          " expected from the changes sent: lost %zu, unexpected %" G_GUINT64_FORMAT "\n",
          soak.updates_received, soak.updates_expected, soak.expected.size (), soak.unexpected);
  printf ("soak: declared events left at the end %zu (declared %" G_GUINT64_FORMAT
          ", withdrawn %" G_GUINT64_FORMAT "; mid-run snapshot %" G_GUINT64_FORMAT " events)\n",
          soak.book.size (), soak.declares, soak.withdraws, soak.snapshots);
  printf ("soak: corvane-host VmRSS start %ld kB, middle %ld kB, end %ld kB: %s (second half %+ld kB, margin "
          "%ld kB)\n",
          soak.rss[0], soak.rss[1], soak.rss[2],
          memory_flat (soak) ? "flat"
          : soak.rss[1] > 0  ? "GROWING"
                             : "not measured to the end",
          soak.rss[2] - soak.rss[1], rss_margin_kb (soak));
  for (const auto &m : soak.mismatches)
    printf ("soak: MISMATCH %s\n", m.c_str ());
}

/* The runner's stop: SIGTERM, its exit code and its warnings; true when it is 0 and there are none. */
bool stop_host (Soak &soak)
{
  std::optional<int> status = soak.host->terminate ();
  int code = status.has_value () ? exit_code_of (*status) : -1;
  printf ("soak: corvane-host exit %d, %" G_GUINT64_FORMAT " warning lines\n", code, soak.warning_lines);
  for (const std::string &line : soak.warnings)
    printf ("soak: %s\n", line.c_str ());
  return code == 0 && soak.warning_lines == 0;
}

int soak_run (Soak &soak)
{
  Options &o = soak.options;
  PrivateBus bus;
  RadarService service (bus.address ());
  if (service.connection () == nullptr)
    return 1;
  soak.service = &service;

  /* The records come through a pipe, read as they are written. */
  Child host (runner_argv ({o.host, o.plugin, bus.address (), std::to_string (kChannel)}));
  soak.host = &host;
  host.out ().on_line ([&soak] (const std::string &line) { take_record (soak, line); });
  host.err ().on_line ([&soak] (const std::string &line) { take_log_line (soak, line); });

  gint64 start = g_get_monotonic_time ();
  soak.deadline = start + static_cast<gint64> (o.seconds) * G_USEC_PER_SEC;
  bool complete = true;
  for (int cycle = 0; cycle < o.cycles && complete; cycle++) {
    long signals = o.signals / o.cycles + (cycle < o.signals % o.cycles ? 1 : 0);
    complete = run_cycle (soak, signals);
    if (cycle == 0)
      soak.rss[0] = vm_rss_kb (host.pid ());
  }
  soak.rss[2] = vm_rss_kb (host.pid ());
  report (soak, (g_get_monotonic_time () - start) / 1e6, complete);

  bool clean = complete && soak.expected.empty () && soak.unexpected == 0 && soak.book.empty () &&
               soak.mismatches.empty () && memory_flat (soak);
  bool stopped = stop_host (soak);
  soak.host = nullptr;
  return clean && stopped ? 0 : 1;
}

} // namespace

int main (int argc, char **argv)
{
  Soak soak;
  if (!parse_options (&argc, &argv, soak.options))
    return 2;
  soak.rand = g_rand_new_with_seed (static_cast<guint32> (soak.options.seed));
  int status;
  try {
    status = soak_run (soak);
  } catch (const std::runtime_error &error) {
    fprintf (stderr, "soak-driver: %s\n", error.what ());
    status = 1;
  }
  g_rand_free (soak.rand);
  g_free (soak.options.host);
  g_free (soak.options.plugin);
  return status;
}
