/* fleet-driver: a fleet on one machine. N devices, each a private bus with a radar-sim of its own
 * and corvane-host publishing under a prefix and client id of its own to one mosquitto on
 * loopback; odd devices have a failure on. Measures how long until every device is online with its
 * exact state, what the runners cost while idle, and how they come back when the broker is stopped
 * and started again: how long, and how the fleet's connection attempts spread. The exact state of a
 * device is what a subscriber gets from a reference runner with the same reasons on the same
 * broker. Prints one table, every target row PASS or FAIL; exits 0 when all pass. */
#include "broker.h"
#include "child.h"
#include "mqtt_subscriber.h"
#include "private_bus.h"
#include "runner_harness.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

using namespace test_support;

namespace {

const char kFleetPrefix[] = "fleet";
const char kReasons[] = "Interference=0,Blockage=1,Temperature=2,Saturation=3";
const char kFailing[] = "Interference=0,Blockage=1,Temperature=2,Saturation=3:on";
/* The runners' keep-alive: an idle runner wakes for it, and for nothing else. */
constexpr int kKeepAliveSeconds = 30;
constexpr double kMaxBackSeconds = 20;
constexpr double kMaxWindowShare = 0.25;
/* Below this many runners chance alone puts a third of them in one window now and then: the target
 * then only tells the jitter from its absence (all at once). */
constexpr int kSmallFleet = 40;
constexpr double kSmallFleetMaxShare = 0.6;
constexpr gint64 kWindowUs = 100 * G_TIME_SPAN_MILLISECOND;
/* What a runner says at debug level as it tries a broker, with the time on the system's monotonic
 * clock. */
const char kAttemptLine[] = "mqtt: connecting to ";
const char kAttemptTime[] = "(at ";

struct Options {
  const char *host = nullptr;
  const char *plugin = nullptr;
  const char *sim = nullptr;
  int runners = 200;
  int idle_seconds = 30;
  int down_seconds = 2;
};

/* One device: its bus, its radar service and its runner. */
struct Device {
  std::string name; /* dev-0001, ...: its prefix's last level and its client id's end */
  bool failing = false;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<Child> sim;
  std::unique_ptr<Child> runner;
};

double seconds_since (Clock::time_point start)
{
  return std::chrono::duration<double> (Clock::now () - start).count ();
}

using State = std::map<std::string, std::string>; /* topic below the device's prefix -> state */

/* payload_state, each payload parsed once: the subscriber holds thousands, looked at again and again. */
const std::string &cached_state_of (const std::string &payload)
{
  static std::unordered_map<std::string, std::string> cache;
  auto it = cache.find (payload);
  if (it == cache.end ())
    it = cache.emplace (payload, payload_state (payload)).first;
  return it->second;
}

/* Every device's state as the subscriber holds it, by the prefix's last level. */
std::map<std::string, State> states_by_device (const MqttConsumer &consumer, const std::string &under)
{
  std::map<std::string, State> by_device;
  const std::string head = under + "/";
  for (const auto &[topic, payload] : consumer.topics ()) {
    if (topic.compare (0, head.size (), head) != 0)
      continue;
    size_t slash = topic.find ('/', head.size ());
    if (slash == std::string::npos)
      continue;
    by_device[topic.substr (head.size (), slash - head.size ())][topic.substr (slash + 1)] =
        cached_state_of (payload);
  }
  return by_device;
}

/* How many devices hold exactly their reference's state, "online" in it. */
int devices_exact (const MqttConsumer &consumer, const std::vector<Device> &devices, const State &plain,
                   const State &failing)
{
  std::map<std::string, State> seen = states_by_device (consumer, kFleetPrefix);
  int exact = 0;
  for (const Device &device : devices) {
    auto it = seen.find (device.name);
    exact += it != seen.end () && it->second == (device.failing ? failing : plain);
  }
  return exact;
}

RunnerLaunch runner_launch (const Options &options, const std::string &bus, int port,
                            const std::string &prefix, const std::string &client_id)
{
  RunnerLaunch launch{options.host, options.plugin, bus, "1", "none"};
  launch.options = {"--mqtt", "mqtt://127.0.0.1:" + std::to_string (port) + "/" + prefix, "--mqtt-client-id",
                    client_id};
  launch.child.environment = {"G_MESSAGES_DEBUG=mqtt"};
  launch.wait_ready = false;
  return launch;
}

void start_device (const Options &options, Device &device)
{
  device.bus = std::make_unique<PrivateBus> ();
  device.sim = std::make_unique<Child> (std::vector<std::string>{
      options.sim, "--bus", device.bus->address (), "--reasons", device.failing ? kFailing : kReasons});
  if (!device.sim->out ().find ("owned com.brov.Radar1", deadline_in ()))
    throw std::runtime_error ("radar-sim of " + device.name + " did not start\n" +
                              device.sim->err ().transcript ());
}

void start_runner (const Options &options, Device &device, int port, const std::string &prefix)
{
  device.runner = start_runner (runner_launch (options, device.bus->address (), port,
                                               prefix + "/" + device.name, prefix + "-" + device.name));
}

/* The reference state of a device with these reasons: a runner of its own under ref/NAME, stopped
 * once its state is read. */
State reference_state (const Options &options, MosquittoBroker &broker, bool failing)
{
  Device reference;
  reference.name = failing ? "failing" : "plain";
  reference.failing = failing;
  start_device (options, reference);
  start_runner (options, reference, broker.port (), "ref");
  State state;
  const auto deadline = Clock::now () + std::chrono::seconds (30);
  while (Clock::now () < deadline) {
    MqttConsumer consumer (broker.port (), "ref");
    state = states_by_device (consumer, "ref")[reference.name];
    if (state["status"] == "online" && state.size () > 1)
      return state;
    (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (100));
  }
  throw std::runtime_error ("the reference runner did not come online\n" +
                            reference.runner->err ().transcript ());
}

/* Until every device holds its exact state, looked at every 10 ms at most (a look goes through
 * every topic of the fleet); false at the deadline. */
bool wait_until_all_exact (MqttConsumer &consumer, const std::vector<Device> &devices, const State &plain,
                           const State &failing, Clock::time_point deadline)
{
  Clock::time_point next = Clock::now ();
  return consumer.wait_until (
      [&] {
        if (Clock::now () < next)
          return false;
        next = Clock::now () + std::chrono::milliseconds (10);
        return devices_exact (consumer, devices, plain, failing) == static_cast<int> (devices.size ());
      },
      deadline);
}

struct Usage {
  long rss_kib = 0;
  guint64 cpu_ticks = 0;
  guint64 switches = 0;
};

/* The runner's memory, CPU time and context switches (every thread's), from /proc. */
Usage usage_of (pid_t pid)
{
  Usage usage;
  g_autofree char *status_path = g_strdup_printf ("/proc/%d/status", pid);
  g_autofree char *status = nullptr;
  if (g_file_get_contents (status_path, &status, nullptr, nullptr))
    if (const char *line = strstr (status, "VmRSS:"))
      usage.rss_kib = strtol (line + strlen ("VmRSS:"), nullptr, 10);
  g_autofree char *stat_path = g_strdup_printf ("/proc/%d/stat", pid);
  g_autofree char *stat = nullptr;
  if (g_file_get_contents (stat_path, &stat, nullptr, nullptr)) {
    /* After the command's closing parenthesis: field 3 onwards; utime and stime are 14 and 15. */
    const char *rest = strrchr (stat, ')');
    g_auto (GStrv) fields = g_strsplit (rest != nullptr ? rest + 2 : "", " ", -1);
    if (g_strv_length (fields) > 12)
      usage.cpu_ticks =
          g_ascii_strtoull (fields[11], nullptr, 10) + g_ascii_strtoull (fields[12], nullptr, 10);
  }
  g_autofree char *tasks_path = g_strdup_printf ("/proc/%d/task", pid);
  g_autoptr (GDir) tasks = g_dir_open (tasks_path, 0, nullptr);
  for (const char *task; tasks != nullptr && (task = g_dir_read_name (tasks)) != nullptr;) {
    g_autofree char *path = g_build_filename (tasks_path, task, "status", nullptr);
    g_autofree char *text = nullptr;
    if (!g_file_get_contents (path, &text, nullptr, nullptr))
      continue;
    for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
      if (const char *line = strstr (text, key))
        usage.switches += g_ascii_strtoull (line + strlen (key), nullptr, 10);
  }
  return usage;
}

/* The largest number of times (µs) in any window of kWindowUs. */
size_t densest_window (std::vector<gint64> times)
{
  std::sort (times.begin (), times.end ());
  size_t best = 0;
  for (size_t first = 0, last = 0; last < times.size (); last++) {
    while (times[last] - times[first] >= kWindowUs)
      first++;
    best = std::max (best, last - first + 1);
  }
  return best;
}

/* Every connection attempt of the fleet's runners, by the time each runner gives for it (refused
 * ones too, which the broker never sees); their lines are kept nowhere else. */
void record_attempts (std::vector<Device> &devices, std::vector<gint64> &attempts)
{
  for (Device &device : devices)
    device.runner->err ().on_line ([&attempts] (const std::string &line) {
      size_t at = line.find (kAttemptLine);
      size_t time = at == std::string::npos ? at : line.find (kAttemptTime, at);
      if (time != std::string::npos)
        attempts.push_back (static_cast<gint64> (
            g_ascii_strtod (line.c_str () + time + strlen (kAttemptTime), nullptr) * G_TIME_SPAN_SECOND));
    });
}

struct Row {
  std::string what;
  std::string figure;
  std::string target; /* empty: a figure without a target */
  bool pass = true;
};

void print_table (const Options &options, const std::vector<Row> &rows)
{
  printf ("fleet: %d runners, each with a private bus and a radar-sim, one mosquitto on loopback\n\n",
          options.runners);
  const Row header = {"What", "Figure", "Target", true};
  size_t what = header.what.size (), figure = header.figure.size (), target = header.target.size ();
  for (const Row &row : rows) {
    what = std::max (what, row.what.size ());
    figure = std::max (figure, row.figure.size ());
    target = std::max (target, row.target.size ());
  }
  printf ("| %-*s | %-*s | %-*s | %-6s |\n", static_cast<int> (what), header.what.c_str (),
          static_cast<int> (figure), header.figure.c_str (), static_cast<int> (target), header.target.c_str (),
          "Result");
  printf ("|%s|%s|%s|--------|\n", std::string (what + 2, '-').c_str (), std::string (figure + 2, '-').c_str (),
          std::string (target + 2, '-').c_str ());
  for (const Row &row : rows)
    printf ("| %-*s | %-*s | %-*s | %-6s |\n", static_cast<int> (what), row.what.c_str (),
            static_cast<int> (figure), row.figure.c_str (), static_cast<int> (target), row.target.c_str (),
            row.target.empty () ? ""
            : row.pass          ? "PASS"
                                : "FAIL");
}

std::string format (const char *format, ...) G_GNUC_PRINTF (1, 2);
std::string format (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *text = g_strdup_vprintf (format, args);
  va_end (args);
  return text;
}

bool parse_options (int argc, char **argv, Options &options)
{
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *value = argv[i + 1];
    if (g_str_equal (argv[i], "--host"))
      options.host = value;
    else if (g_str_equal (argv[i], "--plugin"))
      options.plugin = value;
    else if (g_str_equal (argv[i], "--sim"))
      options.sim = value;
    else if (g_str_equal (argv[i], "--runners"))
      options.runners = atoi (value);
    else if (g_str_equal (argv[i], "--idle"))
      options.idle_seconds = atoi (value);
    else if (g_str_equal (argv[i], "--down"))
      options.down_seconds = atoi (value);
    else
      return false;
  }
  return argc % 2 == 1 && options.host != nullptr && options.plugin != nullptr && options.sim != nullptr &&
         options.runners > 0 && options.idle_seconds > 0 && options.down_seconds >= 0;
}

int run (const Options &options)
{
  /* Every message of the subscriber kept, whatever the fleet sends at once. */
  BrokerOptions broker_options;
  broker_options.unbounded_queues = true;
  MosquittoBroker broker (broker_options);
  const State plain = reference_state (options, broker, false);
  const State failing = reference_state (options, broker, true);

  /* Made before the devices' thousands of pipes: libmosquitto's select () takes descriptors below
   * FD_SETSIZE only. */
  auto consumer = std::make_unique<MqttConsumer> (broker.port (), kFleetPrefix);
  std::vector<Device> devices (options.runners);
  for (int i = 0; i < options.runners; i++) {
    devices[i].name = format ("dev-%04d", i + 1);
    devices[i].failing = i % 2 == 1;
    start_device (options, devices[i]);
  }
  std::vector<Row> rows;
  const auto launched = Clock::now ();
  for (Device &device : devices)
    start_runner (options, device, broker.port (), kFleetPrefix);
  std::vector<gint64> attempts;
  record_attempts (devices, attempts);
  const auto limit = std::chrono::seconds (60 + options.runners / 4);
  bool online = wait_until_all_exact (*consumer, devices, plain, failing, launched + limit);
  rows.push_back ({"all online with their exact state, from the launch",
                   online
                       ? format ("%.2f s", seconds_since (launched))
                       : format ("%d of %d after %.0f s", devices_exact (*consumer, devices, plain, failing),
                                 options.runners, seconds_since (launched)),
                   "all", online});
  if (!online) {
    print_table (options, rows);
    return 1;
  }

  /* Idle: nothing changes; the runners should sleep but for the keep-alive. */
  (void) consumer->wait_until ([] { return false; }, Clock::now () + std::chrono::seconds (2));
  std::vector<Usage> before;
  for (Device &device : devices)
    before.push_back (usage_of (device.runner->pid ()));
  (void) consumer->wait_until ([] { return false; },
                               Clock::now () + std::chrono::seconds (options.idle_seconds));
  std::vector<long> rss;
  std::vector<guint64> cpu, switches;
  for (size_t i = 0; i < devices.size (); i++) {
    Usage after = usage_of (devices[i].runner->pid ());
    rss.push_back (after.rss_kib);
    cpu.push_back (after.cpu_ticks - before[i].cpu_ticks);
    switches.push_back (after.switches - before[i].switches);
  }
  std::sort (rss.begin (), rss.end ());
  const double tick_ms = 1000.0 / static_cast<double> (sysconf (_SC_CLK_TCK));
  const guint64 max_switches = *std::max_element (switches.begin (), switches.end ());
  /* A keep-alive is a ping out and its answer in: two wake-ups, at most two of them in the window. */
  const guint64 allowed = 2 * ((options.idle_seconds + kKeepAliveSeconds - 1) / kKeepAliveSeconds + 1);
  rows.push_back ({"resident memory per runner (median / max)",
                   format ("%.1f / %.1f MiB", rss[rss.size () / 2] / 1024.0, rss.back () / 1024.0), "",
                   true});
  rows.push_back ({format ("CPU per runner over %d s idle (max)", options.idle_seconds),
                   format ("%.0f ms", *std::max_element (cpu.begin (), cpu.end ()) * tick_ms), "", true});
  rows.push_back ({format ("wake-ups per runner over %d s idle (max)", options.idle_seconds),
                   format ("%" G_GUINT64_FORMAT, max_switches),
                   format ("<= %" G_GUINT64_FORMAT " (keep-alive every %d s)", allowed, kKeepAliveSeconds),
                   max_switches <= allowed});

  /* The broker stopped (nothing retained kept), and started again after a while; the descriptors
   * freed are the lowest, and the new subscriber's is one of them. */
  consumer.reset ();
  broker.stop ();
  for (auto until = Clock::now () + std::chrono::seconds (options.down_seconds); Clock::now () < until;)
    (void) LineStream::pump (until);
  broker.start ();
  const auto restarted = Clock::now ();
  const gint64 up = g_get_monotonic_time ();
  consumer = std::make_unique<MqttConsumer> (broker.port (), kFleetPrefix);
  bool back = wait_until_all_exact (*consumer, devices, plain, failing, restarted + limit);
  const double back_seconds = seconds_since (restarted);
  const gint64 all_back = g_get_monotonic_time ();
  rows.push_back (
      {format ("broker down %d s, then started: all back with their exact state", options.down_seconds),
       back ? format ("%.2f s", back_seconds)
            : format ("%d of %d after %.0f s", devices_exact (*consumer, devices, plain, failing),
                      options.runners, back_seconds),
       format ("<= %.0f s", kMaxBackSeconds), back && back_seconds <= kMaxBackSeconds});
  /* The attempts that found the broker back: what it has to take at once. */
  std::vector<gint64> arrivals;
  for (gint64 time : attempts)
    if (time >= up && time <= all_back)
      arrivals.push_back (time);
  const size_t densest = densest_window (arrivals);
  const double share = arrivals.empty () ? 1.0 : static_cast<double> (densest) / arrivals.size ();
  const double max_share = options.runners < kSmallFleet ? kSmallFleetMaxShare : kMaxWindowShare;
  rows.push_back ({"largest share of the connection attempts on the broker back in any 100 ms window",
                   format ("%.1f%% (%zu of %zu)", 100 * share, densest, arrivals.size ()),
                   format ("<= %.0f%%", 100 * max_share), !arrivals.empty () && share <= max_share});

  print_table (options, rows);
  consumer.reset ();
  /* The runners first, as in use; then the simulators and the buses. */
  for (Device &device : devices)
    device.runner->signal (SIGTERM);
  for (Device &device : devices)
    device.runner.reset ();
  return std::all_of (rows.begin (), rows.end (), [] (const Row &row) { return row.pass; }) ? 0 : 1;
}

} // namespace

int main (int argc, char **argv)
{
  Options options;
  if (!parse_options (argc, argv, options)) {
    fprintf (stderr,
             "usage: fleet-driver --host PATH --plugin PATH --sim PATH [--runners N] [--idle SECONDS] "
             "[--down SECONDS]\n");
    return 2;
  }
  try {
    return run (options);
  } catch (const std::exception &error) {
    fprintf (stderr, "fleet-driver: %s\n", error.what ());
    return 1;
  }
}
