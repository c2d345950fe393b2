/* soak-driver: plays the radar service against a running corvane-host for many up and down cycles
 * and signals, reads the runner's event records as they come, and checks that every change sent
 * while the service is up arrives as its updates, that every cycle's events are withdrawn, and that
 * the runner's memory stays flat. Prints the figures; exits 0 only when nothing was lost. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <json-glib/json-glib.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "radar_bus.h"

namespace {

struct Reason {
  const char *name;
  int code;
};
constexpr Reason kReasons[] = {{"Interference", 0}, {"Blockage", 1}, {"Temperature", 2}, {"Saturation", 3}};
constexpr int kSaturation = 3;
/* Failure events for the channel and for Any, the tampering and the scene-change event. */
constexpr size_t kEventsPerCycle = 2 * G_N_ELEMENTS (kReasons) + 2;

struct Options {
  char *bus = nullptr;
  char *records = nullptr;
  int host_pid = 0;
  int cycles = 10000;
  int signals = 1000000;
  int seconds = 600;
  int seed = 1;
};

struct Soak {
  Options options;
  GDBusConnection *connection = nullptr;
  gint64 deadline = 0;
  GRand *rand = nullptr;
  bool state[G_N_ELEMENTS (kReasons)] = {};

  /* The runner's records, split into lines as they come. */
  int records_fd = -1;
  std::string partial;
  bool records_closed = false;

  /* What the records tell: declared events by id with their labels, and the updates still due. */
  std::map<gint64, std::string> declared;
  std::vector<std::string> cycle_declares; /* "label values" of the declarations of this cycle */
  std::deque<std::string> expected;
  guint64 declares = 0, withdraws = 0, snapshots = 0;
  guint64 changes = 0, updates_expected = 0, updates_received = 0, unexpected = 0;
  std::vector<std::string> mismatches;
  std::vector<std::string> snapshot_lines;

  int cycles_done = 0;
  long signals_sent = 0;
  guint64 gets = 0;
  long rss[3] = {-1, -1, -1};
};

const char *flag (bool value) { return value ? "true" : "false"; }

/* ---- the service ---- */

GVariant *failure_status (Soak &soak)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  for (const auto &reason : kReasons)
    g_variant_builder_add (&builder, "{sv}", reason.name,
                           g_variant_new ("(ib)", reason.code, soak.state[reason.code]));
  return g_variant_builder_end (&builder);
}

GVariant *get_property (GDBusConnection *, const char *, const char *, const char *, const char *property,
                        GError **error, gpointer data)
{
  Soak &soak = *static_cast<Soak *> (data);
  if (g_strcmp0 (property, radar_bus::kFailureStatus) != 0) {
    g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }
  soak.gets++;
  return failure_status (soak);
}

bool call_bus (Soak &soak, const char *method, GVariant *parameters)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
      soak.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    fprintf (stderr, "soak-driver: %s: %s\n", method, error->message);
  return reply != nullptr;
}

/* ---- the runner's records ---- */

std::string value_text (JsonObject *keys, const char *key)
{
  if (keys == nullptr || !json_object_has_member (keys, key))
    return "?";
  JsonNode *value = json_object_get_member (json_object_get_object_member (keys, key), "value");
  if (json_node_get_value_type (value) == G_TYPE_BOOLEAN)
    return flag (json_node_get_boolean (value));
  if (json_node_get_value_type (value) == G_TYPE_INT64)
    return std::to_string (json_node_get_int (value));
  return json_node_get_string (value);
}

/* "ch r3", "any r3", "tamper", "scene" */
std::string label_of (const std::string &topic, JsonObject *keys)
{
  if (topic.find ("RadarFailure") != std::string::npos)
    return std::string (value_text (keys, "channel") == "-1" ? "any" : "ch") + " r" +
           value_text (keys, "reason");
  if (topic.find ("Tampering") != std::string::npos)
    return "tamper";
  if (topic.find ("GlobalSceneChange") != std::string::npos)
    return "scene";
  return "unknown " + topic;
}

/* The values an event carries, in the form that the expectations are written in. */
std::string values_of (const std::string &label, JsonObject *keys)
{
  if (label == "tamper")
    return "tampering=" + value_text (keys, "tampering");
  if (label == "scene")
    return "State=" + value_text (keys, "State");
  return "disruption=" + value_text (keys, "disruption");
}

void take_record (Soak &soak, const std::string &line)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, line.c_str (), -1, nullptr)) {
    soak.mismatches.push_back ("not a record: " + line);
    return;
  }
  JsonObject *record = json_node_get_object (json_parser_get_root (parser));
  std::string event = json_object_get_string_member (record, "event");
  gint64 id = json_object_get_int_member (record, "id");
  std::string topic = json_object_get_string_member (record, "topic");
  JsonObject *keys =
      json_object_has_member (record, "keys") ? json_object_get_object_member (record, "keys") : nullptr;

  if (event == "declare") {
    std::string label = label_of (topic, keys);
    soak.declared[id] = label;
    soak.cycle_declares.push_back (label + " " + values_of (label, keys));
    soak.declares++;
  } else if (event == "withdraw") {
    soak.declared.erase (id);
    soak.withdraws++;
  } else if (event == "snapshot") {
    std::string label = label_of (topic, keys);
    soak.snapshot_lines.push_back (label + " " + values_of (label, keys));
    soak.snapshots++;
  } else if (event == "update") {
    soak.updates_received++;
    auto it = soak.declared.find (id);
    std::string label = it != soak.declared.end () ? it->second : "undeclared#" + std::to_string (id);
    std::string got = label + " " + values_of (label, keys);
    if (soak.expected.empty () || soak.expected.front () != got) {
      soak.unexpected++;
      if (soak.mismatches.size () < 5)
        soak.mismatches.push_back ("update " + got + ", expected " +
                                   (soak.expected.empty () ? "none" : soak.expected.front ()));
    } else {
      soak.expected.pop_front ();
    }
  }
}

gboolean on_records (int fd, GIOCondition, gpointer data)
{
  Soak &soak = *static_cast<Soak *> (data);
  char buffer[65536];
  ssize_t n = read (fd, buffer, sizeof buffer);
  if (n <= 0) {
    soak.records_closed = true;
    return G_SOURCE_REMOVE;
  }
  soak.partial.append (buffer, static_cast<size_t> (n));
  size_t start = 0;
  for (size_t end; (end = soak.partial.find ('\n', start)) != std::string::npos; start = end + 1)
    take_record (soak, soak.partial.substr (start, end - start));
  soak.partial.erase (0, start);
  return G_SOURCE_CONTINUE;
}

/* Runs the loop (serving the property read, reading records) until done holds; false when the
 * end of the records, the run's deadline or the watchdog of one wait comes first: what the runner
 * lost never comes. */
template <typename Done> bool wait_for (Soak &soak, const char *what, Done done)
{
  constexpr gint64 kWatchdogUs = 10 * G_USEC_PER_SEC;
  gint64 until = std::min (soak.deadline, g_get_monotonic_time () + kWatchdogUs);
  bool expired = false;
  GSource *watchdog =
      g_timeout_source_new (static_cast<guint> (MAX (0, until - g_get_monotonic_time ()) / 1000));
  g_source_set_callback (
      watchdog,
      [] (gpointer data) -> gboolean {
        *static_cast<bool *> (data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach (watchdog, nullptr);
  while (!done () && !soak.records_closed && !expired)
    g_main_context_iteration (nullptr, TRUE);
  g_source_destroy (watchdog);
  g_source_unref (watchdog);
  if (done ())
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

std::vector<std::string> expected_declarations (const Soak &soak)
{
  std::vector<std::string> out;
  for (const auto &reason : kReasons) {
    out.push_back ("ch r" + std::to_string (reason.code) + " disruption=" + flag (soak.state[reason.code]));
    out.push_back ("any r" + std::to_string (reason.code) + " disruption=" + flag (soak.state[reason.code]));
  }
  out.push_back (std::string ("tamper tampering=") + (soak.state[kSaturation] ? "1" : "0"));
  out.push_back (std::string ("scene State=") + flag (soak.state[kSaturation]));
  std::sort (out.begin (), out.end ());
  return out;
}

/* One signal; a change queues the updates it must produce, in the plugin's order. */
void send_signal (Soak &soak, int code, bool value)
{
  const Reason &reason = kReasons[code];
  if (soak.state[code] != value) {
    soak.state[code] = value;
    soak.changes++;
    std::string r = std::to_string (code);
    std::string d = std::string ("disruption=") + flag (value);
    soak.expected.push_back ("ch r" + r + " " + d);
    if (code == kSaturation) {
      if (value)
        soak.expected.push_back ("tamper tampering=1");
      soak.expected.push_back (std::string ("scene State=") + flag (value));
    }
    soak.expected.push_back ("any r" + r + " " + d);
    soak.updates_expected += code == kSaturation ? (value ? 4 : 3) : 2;
  }
  g_autoptr (GError) error = nullptr;
  if (!g_dbus_connection_emit_signal (soak.connection, nullptr, radar_bus::kObjectPath, radar_bus::kInterface,
                                      radar_bus::kFailureSignal,
                                      g_variant_new ("(isb)", reason.code, reason.name, value), &error))
    fprintf (stderr, "soak-driver: emit: %s\n", error->message);
  soak.signals_sent++;
}

bool run_cycle (Soak &soak, long signals)
{
  /* Changes while the service is away: the next read must bring them. */
  for (auto &reason : kReasons)
    if (g_rand_int_range (soak.rand, 0, 4) == 0)
      soak.state[reason.code] = !soak.state[reason.code];

  soak.cycle_declares.clear ();
  if (!call_bus (soak, "RequestName", g_variant_new ("(su)", radar_bus::kServiceName, 4u /* DO_NOT_QUEUE */)))
    return false;
  /* All declared means the subscription is in place: the Any events come after it. */
  if (!wait_for (soak, "the declarations", [&] { return soak.cycle_declares.size () >= kEventsPerCycle; }))
    return false;
  std::vector<std::string> got = soak.cycle_declares;
  std::sort (got.begin (), got.end ());
  if (got != expected_declarations (soak)) {
    soak.mismatches.push_back ("cycle " + std::to_string (soak.cycles_done) +
                               ": declarations do not show the status read");
    return false;
  }

  for (long i = 0; i < signals; i++) {
    int code = g_rand_int_range (soak.rand, 0, G_N_ELEMENTS (kReasons));
    /* The last signal of a cycle is a change: its updates show that everything before it arrived. */
    bool value = i == signals - 1 ? !soak.state[code] : g_rand_boolean (soak.rand);
    send_signal (soak, code, value);
    if ((i & 255) == 255 && !wait_for (soak, "the updates", [&] { return soak.expected.size () < 2048; }))
      return false; /* keeps the queues of the bus and the runner short */
  }
  if (!wait_for (soak, "the updates", [&] { return soak.expected.empty () || soak.unexpected > 0; }) ||
      soak.unexpected > 0)
    return false;

  if (soak.cycles_done == soak.options.cycles / 2) {
    soak.rss[1] = vm_rss_kb (soak.options.host_pid);
    soak.snapshot_lines.clear ();
    kill (soak.options.host_pid, SIGUSR1);
    if (!wait_for (soak, "the snapshot", [&] { return soak.snapshot_lines.size () >= kEventsPerCycle; }))
      return false;
    std::vector<std::string> snapshot = soak.snapshot_lines;
    std::sort (snapshot.begin (), snapshot.end ());
    if (snapshot != expected_declarations (soak))
      soak.mismatches.push_back ("the snapshot does not show the current states");
  }

  if (!call_bus (soak, "ReleaseName", g_variant_new ("(s)", radar_bus::kServiceName)))
    return false;
  if (!wait_for (soak, "the withdrawals", [&] { return soak.declared.empty (); }))
    return false;
  soak.cycles_done++;
  return true;
}

gboolean parse_options (int *argc, char ***argv, Options &options)
{
  const GOptionEntry entries[] = {
      {"bus", 0, 0, G_OPTION_ARG_STRING, &options.bus, "D-Bus address of the bus", "ADDRESS"},
      {"records", 0, 0, G_OPTION_ARG_FILENAME, &options.records, "The runner's JSON records (a pipe)",
       "PATH"},
      {"host-pid", 0, 0, G_OPTION_ARG_INT, &options.host_pid, "corvane-host's process id", "PID"},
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
  if (options.bus == nullptr || options.records == nullptr || options.host_pid <= 0 || options.cycles <= 0 ||
      options.signals < options.cycles) {
    fprintf (stderr, "soak-driver: --bus, --records and --host-pid are needed; signals >= cycles > 0\n");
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
          soak.cycles_done, o.cycles, soak.signals_sent, o.signals, soak.changes, soak.gets, seconds,
          complete ? "" : " - STOPPED EARLY");
  printf ("soak: updates received %" G_GUINT64_FORMAT " for %" G_GUINT64_FORMAT
          " expected from the changes sent: lost %zu, unexpected %" G_GUINT64_FORMAT "\n",
          soak.updates_received, soak.updates_expected, soak.expected.size (), soak.unexpected);
  printf ("soak: declared events left at the end %zu (declared %" G_GUINT64_FORMAT
          ", withdrawn %" G_GUINT64_FORMAT "; mid-run snapshot %" G_GUINT64_FORMAT " events)\n",
          soak.declared.size (), soak.declares, soak.withdraws, soak.snapshots);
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

} // namespace

int main (int argc, char **argv)
{
  Soak soak;
  if (!parse_options (&argc, &argv, soak.options))
    return 2;
  Options &o = soak.options;
  soak.rand = g_rand_new_with_seed (static_cast<guint32> (o.seed));

  g_autoptr (GError) error = nullptr;
  soak.connection = g_dbus_connection_new_for_address_sync (
      o.bus,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (soak.connection == nullptr) {
    fprintf (stderr, "soak-driver: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close (soak.connection, FALSE);
  g_autoptr (GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (radar_bus::kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {nullptr}};
  if (g_dbus_connection_register_object (soak.connection, radar_bus::kObjectPath, node->interfaces[0],
                                         &vtable, &soak, nullptr, &error) == 0) {
    fprintf (stderr, "soak-driver: %s\n", error->message);
    return 1;
  }

  soak.records_fd = open (o.records, O_RDONLY | O_CLOEXEC);
  if (soak.records_fd < 0) {
    perror ("soak-driver: records");
    return 1;
  }
  g_unix_fd_add (soak.records_fd, G_IO_IN, on_records, &soak);

  gint64 start = g_get_monotonic_time ();
  soak.deadline = start + static_cast<gint64> (o.seconds) * G_USEC_PER_SEC;
  bool complete = true;
  for (int cycle = 0; cycle < o.cycles && complete; cycle++) {
    long signals = o.signals / o.cycles + (cycle < o.signals % o.cycles ? 1 : 0);
    complete = run_cycle (soak, signals);
    if (cycle == 0)
      soak.rss[0] = vm_rss_kb (o.host_pid);
  }
  soak.rss[2] = vm_rss_kb (o.host_pid);
  report (soak, (g_get_monotonic_time () - start) / 1e6, complete);

  bool clean = complete && soak.expected.empty () && soak.unexpected == 0 && soak.declared.empty () &&
               soak.mismatches.empty () && memory_flat (soak);
  g_object_unref (soak.connection);
  g_rand_free (soak.rand);
  return clean ? 0 : 1;
}
