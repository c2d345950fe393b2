/* In-process cost of the plugin against the least the same work can cost: the signal callback on
 * its change and unchanged paths, and start-up with shut-down by number of reasons. */
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "null_host.h"
#include "radar_failure.h"
#include "radar_service_core.h"

namespace {

using radar_service::Reason;

/* As the service reports them, all off; "Saturation" drives the tampering and scene-change
 * updates. */
const std::vector<Reason> &kReasons = radar_service::default_reasons ();
constexpr int kReasonCount = 4;
constexpr int kChannel = 1;

/* GDBus hands a signal's parameters over in serialised form; so does this. */
GVariant *serialised (GVariant *value)
{
  g_variant_ref_sink (value);
  (void) g_variant_get_data (value);
  return value;
}

GVariant *signal_parameters (const Reason &reason, bool state)
{
  return serialised (g_variant_new ("(isb)", reason.code, reason.name.c_str (), state));
}

/* The status read's reply, as a service reports it. */
GVariant *failure_status_reply (const std::vector<Reason> &reasons)
{
  return serialised (g_variant_new ("(v)", radar_service::failure_status (reasons)));
}

/* A plugin created and initialised on the null host, whose property reads answer with reply; shut
 * down and destroyed at the end of scope. */
class HostedPlugin {
public:
  explicit HostedPlugin (GVariant *reply)
  {
    null_host_set_reply (reply);
    plugin_ = plugin_create (null_host_context ());
    (void) plugin_initialize (plugin_, nullptr);
  }
  ~HostedPlugin ()
  {
    radar_service_down (plugin_);
    plugin_destroy (plugin_);
    null_host_set_reply (nullptr);
  }
  HostedPlugin (const HostedPlugin &) = delete;
  HostedPlugin &operator= (const HostedPlugin &) = delete;

  RadarFailurePlugin *get () const { return plugin_; }

private:
  RadarFailurePlugin *plugin_;
};

/* The least a signal callback must do: test the type, unpack "(isb)" with its string copy, release
 * the copy, and compare the state with its cell (storing it when it changed). */
[[gnu::noinline]] void baseline_signal (GVariant *parameters, int *cells)
{
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)")))
    return;
  gint32 code;
  char *name;
  gboolean signalled;
  g_variant_get (parameters, "(isb)", &code, &name, &signalled);
  int state = signalled ? 1 : 0;
  bool changed = cells[code] != state;
  if (changed)
    cells[code] = state;
  benchmark::DoNotOptimize (changed);
  benchmark::DoNotOptimize (name);
  g_free (name);
}

/* The first and the last signal are handed over by turns, one per iteration. */
void run_signals (benchmark::State &state, const std::vector<GVariant *> &signals, bool baseline)
{
  GVariant *turns[] = {signals.front (), signals.back ()};
  int cells[2 * kReasonCount] = {};
  HostedPlugin plugin (failure_status_reply (kReasons));
  radar_service_up (plugin.get ());

  size_t i = 0;
  for (auto _ : state) {
    GVariant *parameters = turns[i++ & 1];
    if (baseline)
      baseline_signal (parameters, cells);
    else
      radar_handle_signal (plugin.get (), kChannel, parameters);
    benchmark::ClobberMemory ();
  }
  for (GVariant *parameters : signals)
    g_variant_unref (parameters);
}

/* The state alternates, so that every call is a real change. */
void run_change (benchmark::State &state, const Reason &reason, bool baseline)
{
  run_signals (state, {signal_parameters (reason, true), signal_parameters (reason, false)}, baseline);
}

/* The state the reason starts with, every time. */
void run_unchanged (benchmark::State &state, bool baseline)
{
  run_signals (state, {signal_parameters (kReasons[1], false)}, baseline);
}

void BM_SignalChangeOrdinary (benchmark::State &state) { run_change (state, kReasons[1], false); }
void BM_SignalChangeOrdinaryBaseline (benchmark::State &state) { run_change (state, kReasons[1], true); }
void BM_SignalChangeSaturation (benchmark::State &state) { run_change (state, kReasons[3], false); }
void BM_SignalChangeSaturationBaseline (benchmark::State &state) { run_change (state, kReasons[3], true); }
void BM_SignalUnchanged (benchmark::State &state) { run_unchanged (state, false); }
void BM_SignalUnchangedBaseline (benchmark::State &state) { run_unchanged (state, true); }

/* Over repetitions, the least time is the one least disturbed by whatever else the machine runs. */
double least (const std::vector<double> &values)
{
  return *std::min_element (values.begin (), values.end ());
}

/* Many short runs (about a millisecond each), so that some of them run undisturbed even on a busy
 * machine; run interleaved with the baselines (--benchmark_enable_random_interleaving). */
void signal_runs (benchmark::internal::Benchmark *bench)
{
  bench->Iterations (2000)->Repetitions (100)->ComputeStatistics ("min", least);
}

BENCHMARK (BM_SignalChangeOrdinary)->Apply (signal_runs);
BENCHMARK (BM_SignalChangeOrdinaryBaseline)->Apply (signal_runs);
BENCHMARK (BM_SignalChangeSaturation)->Apply (signal_runs);
BENCHMARK (BM_SignalChangeSaturationBaseline)->Apply (signal_runs);
BENCHMARK (BM_SignalUnchanged)->Apply (signal_runs);
BENCHMARK (BM_SignalUnchangedBaseline)->Apply (signal_runs);

/* count reasons with codes 0 to count - 1; the last one is "Saturation". */
GVariant *many_reasons_reply (size_t count)
{
  std::vector<Reason> reasons;
  for (size_t i = 0; i + 1 < count; i++)
    reasons.push_back ({"Reason" + std::to_string (i), static_cast<gint32> (i), false});
  reasons.push_back ({"Saturation", static_cast<gint32> (count - 1), false});
  return failure_status_reply (reasons);
}

void BM_StartupShutdown (benchmark::State &state)
{
  auto count = static_cast<size_t> (state.range (0));
  HostedPlugin plugin (many_reasons_reply (count));

  for (auto _ : state) {
    radar_service_up (plugin.get ());
    radar_service_down (plugin.get ());
  }
  state.counters["reasons"] = static_cast<double> (count);
}
BENCHMARK (BM_StartupShutdown)
    ->Arg (10)
    ->Arg (100)
    ->Arg (1000)
    ->Arg (10000)
    ->Unit (benchmark::kMicrosecond)
    ->ComputeStatistics ("min", least);

size_t allocated_bytes ()
{
  struct mallinfo2 info = mallinfo2 ();
  return info.uordblks + info.hblkhd;
}

/* What a started plugin holds: the bytes allocated across a start-up that are still allocated
 * after it. A first start-up and shut-down runs before, so that the host's events table has
 * already grown to its size and only the plugin's own allocations are counted. */
void BM_HeldMemory (benchmark::State &state)
{
  auto count = static_cast<size_t> (state.range (0));
  HostedPlugin plugin (many_reasons_reply (count));
  radar_service_up (plugin.get ());
  radar_service_down (plugin.get ());

  size_t held = 0;
  for (auto _ : state) {
    size_t before = allocated_bytes ();
    radar_service_up (plugin.get ());
    size_t after = allocated_bytes ();
    radar_service_down (plugin.get ());
    held = after - before;
  }
  state.counters["reasons"] = static_cast<double> (count);
  state.counters["held_bytes"] = static_cast<double> (held);
  state.counters["table_bytes"] = static_cast<double> (2 * count * (sizeof (int) + sizeof (PropertyContext)));
}
BENCHMARK (BM_HeldMemory)->Arg (10)->Arg (100)->Arg (1000)->Arg (10000)->Iterations (1)->Repetitions (1);

} // namespace

int main (int argc, char **argv)
{
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  return 0;
}
