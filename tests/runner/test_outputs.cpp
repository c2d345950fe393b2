/* The local output never holds the runner up: a pipe nobody reads while the broker is connected,
 * the stop of 100,000 reasons' events to a file and to a slow reader, and a failed output beside the
 * broker. */
#include "broker.h"
#include "expected_records.h"
#include "mqtt_subscriber.h"
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace runner_test {
namespace {

using radar_service::default_reasons;
using Ms = std::chrono::milliseconds;

const char kPrefix[] = "test";
/* The runner's hidden test knob: the bound of what waits for the output, in bytes. */
const char kQueueKnob[] = "CORVANE_HOST_TEST_QUEUE_BYTES";

gint64 elapsed_ms_since (Clock::time_point start)
{
  return std::chrono::duration_cast<Ms> (Clock::now () - start).count ();
}

/* The resident memory of a process, in KiB. */
long resident_kib (pid_t pid)
{
  std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
  for (std::string line; std::getline (status, line);)
    if (line.rfind ("VmRSS:", 0) == 0)
      return std::stol (line.substr (6));
  return -1;
}

/* The count at the start of the runner's line that says how many records were dropped. */
long dropped_in (const std::vector<std::string> &lines)
{
  for (const std::string &line : lines) {
    size_t at = line.find (" event records dropped");
    if (at == std::string::npos)
      continue;
    size_t start = line.find_last_not_of ("0123456789", at - 1);
    return std::stol (line.substr (start + 1, at - start - 1));
  }
  return -1;
}

radar_service::Reason reason (const char *name)
{
  for (const radar_service::Reason &r : default_reasons ())
    if (r.name == name)
      return r;
  return {};
}

class RunnerOutputs : public RunnerLive {
protected:
  std::string broker_url () const
  {
    return "mqtt://127.0.0.1:" + std::to_string (broker_.port ()) + "/" + kPrefix;
  }

  /* The runner with the plugin on radar channel 1 and the broker, its records written as told. */
  void start_with_broker (std::vector<std::string> args, const Environment &env = {})
  {
    plugin_path_ = RADAR_PLUGIN_PATH;
    args.insert (args.end (), {"--radar-channel", "1", "--mqtt", broker_url ()});
    start (args, nullptr, env);
    ASSERT_TRUE (run_until ([this] { return err_has_line_with ("mqtt: connected to 127.0.0.1:"); }))
        << err_->transcript ();
  }

  /* Where a subscriber sees the failure event of a reason on channel 1 (-1: Any), after ONVIF's
   * mapping of events onto a broker. */
  static std::string failure_topic (const char *name, int channel = 1)
  {
    return std::string (kPrefix) + "/onvif-ej/Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure/&" +
           std::to_string (channel) + "/" + std::to_string (reason (name).code);
  }

  /* Every retained state a subscriber holds for the default reasons, those named in on set. */
  static std::map<std::string, std::string> broker_state (const std::vector<std::string> &on = {})
  {
    std::map<std::string, std::string> state;
    for (const radar_service::Reason &r : default_reasons ()) {
      const bool set = std::find (on.begin (), on.end (), r.name) != on.end ();
      const std::string data =
          " | reason=" + std::to_string (r.code) + " disruption=" + (set ? "true" : "false");
      state[failure_topic (r.name.c_str ())] = "channel=1" + data;
      state[failure_topic (r.name.c_str (), -1)] = "channel=-1" + data;
      if (r.name == "Saturation")
        state[std::string (kPrefix) + "/onvif-ej/VideoSource/GlobalSceneChange/AnalyticsService/&0"] =
            std::string ("Source=0 | State=") + (set ? "true" : "false");
    }
    state[std::string (kPrefix) + "/status"] = "online";
    return state;
  }

  MosquittoBroker broker_;
};

/* Records of the runner's standard output, in order, as EventBook renders them. */
std::vector<std::string> rendered (const std::vector<std::string> &lines)
{
  EventBook book;
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    auto record = parse_record (line);
    out.push_back (record.has_value () ? book.take (*record) : "not a record: " + line);
  }
  return out;
}

/* A stall of a few seconds, with the queue's bound set to 64 KiB, shows what a long one would:
 * the flood goes far past the bound at once, and from then on nothing of the runner waits for the
 * pipe. */
TEST_F (RunnerOutputs, AnUnreadPipeHoldsUpNeitherTheBrokerNorSignalsAndItsReaderResyncs)
{
  const long bound_kib = 64;
  read_stdout_ = false;
  start_with_broker ({}, {{kQueueKnob, std::to_string (bound_kib * 1024)}});
  const int pipe = host_->unread_output ();
  ASSERT_GT (fcntl (pipe, F_SETPIPE_SZ, 4096), 0);
  ASSERT_TRUE (radar_.own ());
  MqttConsumer consumer (broker_.port (), kPrefix);
  /* Ten events and the status. */
  ASSERT_TRUE (consumer.wait_until ([&] { return consumer.rendered () == broker_state (); }, deadline_in ()));

  const auto stall_began = Clock::now ();
  const long resident_before = resident_kib (host_->pid ());
  std::vector<std::string> expected = declarations_of (default_reasons ());
  /* Some 8 MB of records for the pipe, at a pace the broker takes (so that what waits for it does
   * not count here): each change is on the channel's topic once. */
  const int flood = 10000;
  const int seen_before = consumer.messages_for (failure_topic ("Interference"));
  for (int i = 0; i < flood; i++) {
    ASSERT_TRUE (radar_.emit (0, "Interference", i % 2 == 0, false));
    const std::vector<std::string> updates = updates_of (reason ("Interference"), i % 2 == 0);
    expected.insert (expected.end (), updates.begin (), updates.end ());
    if (i % 100 == 99) {
      ASSERT_TRUE (consumer.wait_until (
          [&] { return consumer.messages_for (failure_topic ("Interference")) == seen_before + i + 1; },
          deadline_in ()))
          << "change " << i << " not at the broker";
    }
  }
  const long resident_after = resident_kib (host_->pid ());

  /* Each change at the broker, and each snapshot (every state sent again), timed from its cause. */
  gint64 worst_change_ms = 0, worst_snapshot_ms = 0;
  auto sent = Clock::now ();
  ASSERT_TRUE (radar_.emit (1, "Blockage", true));
  const std::vector<std::string> blockage = updates_of (reason ("Blockage"), true);
  expected.insert (expected.end (), blockage.begin (), blockage.end ());
  EXPECT_TRUE (consumer.wait_until (
      [&] {
        return consumer.rendered ()[failure_topic ("Blockage")] == "channel=1 | reason=1 disruption=true";
      },
      deadline_in ()));
  worst_change_ms = elapsed_ms_since (sent);
  const int rounds = 8;
  for (int k = 0; k < rounds; k++) {
    const bool state = k % 2 == 0;
    const std::string wanted = std::string ("channel=1 | reason=3 disruption=") + (state ? "true" : "false");
    sent = Clock::now ();
    ASSERT_TRUE (radar_.emit (3, "Saturation", state, false));
    const std::vector<std::string> updates = updates_of (reason ("Saturation"), state);
    expected.insert (expected.end (), updates.begin (), updates.end ());
    EXPECT_TRUE (consumer.wait_until (
        [&] { return consumer.rendered ()[failure_topic ("Saturation")] == wanted; }, deadline_in ()));
    worst_change_ms = std::max (worst_change_ms, elapsed_ms_since (sent));

    const int before = consumer.messages_for (failure_topic ("Temperature"));
    sent = Clock::now ();
    send (SIGUSR1);
    EXPECT_TRUE (consumer.wait_until (
        [&] { return consumer.messages_for (failure_topic ("Temperature")) > before; }, deadline_in ()));
    worst_snapshot_ms = std::max (worst_snapshot_ms, elapsed_ms_since (sent));
    /* The snapshot's records, which the output is too far behind to get. */
    expected.insert (expected.end (), declarations_of (default_reasons ()).size (), "(a snapshot record)");
    (void) consumer.wait_until ([] { return false; }, Clock::now () + Ms (250));
  }
  const gint64 stall_ms = elapsed_ms_since (stall_began);
  std::cout << "stall of " << stall_ms << " ms: worst change at the broker " << worst_change_ms
            << " ms, worst SIGUSR1 snapshot " << worst_snapshot_ms << " ms, resident memory "
            << resident_before << " -> " << resident_after << " KiB\n";
  EXPECT_LT (worst_change_ms, scaled_ms (1000));
  EXPECT_LT (worst_snapshot_ms, scaled_ms (1000));
#if !defined(__SANITIZE_ADDRESS__) /* its quarantine holds what is freed */
  /* Without the bound the 8 MB would be held; the runner's other buffers are not nothing. */
  EXPECT_LT (resident_after - resident_before, bound_kib + 2 * 1024);
#endif

  /* The pipe read at last: what was written before the stall, the snapshot once it caught up, and
   * every record after it. */
  LineStream out (dup (pipe), "runner stdout");
  const std::vector<std::string> final_state = [] {
    std::vector<radar_service::Reason> reasons = default_reasons ();
    reasons[1].state = true;  /* Blockage */
    reasons[3].state = false; /* Saturation: off after the last, odd round */
    std::vector<std::string> state = declarations_of (reasons);
    for (std::string &record : state) {
      record.replace (0, strlen ("declare"), "snapshot");
      /* Tampering is only ever set: it stays from the rounds that turned Saturation on. */
      if (record.rfind ("snapshot tamper", 0) == 0)
        record.replace (record.size () - 1, 1, "1");
    }
    return state;
  }();
  auto first_snapshot = [&] {
    const auto &lines = out.lines ();
    return std::find_if (lines.begin (), lines.end (),
                         [] (const std::string &line) {
                           return line.find ("\"event\":\"snapshot\"") != std::string::npos;
                         }) -
           lines.begin ();
  };
  ASSERT_TRUE (run_until ([&] {
    return static_cast<size_t> (first_snapshot ()) + final_state.size () <= out.lines ().size ();
  })) << err_->transcript ();
  ASSERT_TRUE (radar_.emit (2, "Temperature", true));
  const std::vector<std::string> later = updates_of (reason ("Temperature"), true);
  const size_t gap = static_cast<size_t> (first_snapshot ());
  ASSERT_TRUE (run_until ([&] { return out.lines ().size () == gap + final_state.size () + later.size (); }));

  const std::vector<std::string> seen = rendered (out.lines ());
  ASSERT_LT (gap, expected.size ());
  EXPECT_EQ (std::vector<std::string> (seen.begin (), seen.begin () + gap),
             std::vector<std::string> (expected.begin (), expected.begin () + gap));
  EXPECT_EQ (std::vector<std::string> (seen.begin () + gap, seen.begin () + gap + final_state.size ()),
             final_state);
  EXPECT_EQ (std::vector<std::string> (seen.begin () + gap + final_state.size (), seen.end ()), later);
  EXPECT_EQ (dropped_in (err_->lines ()), static_cast<long> (expected.size () - gap)) << err_->transcript ();

  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

/* What the runner wrote, read as it comes: each record's kind and id. */
class RecordTally {
public:
  void feed (const char *data, size_t size)
  {
    partial_.append (data, size);
    size_t start = 0;
    for (size_t end; (end = partial_.find ('\n', start)) != std::string::npos; start = end + 1)
      take (std::string_view (partial_).substr (start, end - start));
    partial_.erase (0, start);
  }

  std::set<long> declared, withdrawn;

private:
  /* A record begins {"event":"KIND","operation":"...","id":N */
  void take (std::string_view line)
  {
    const size_t id = line.find ("\"id\":");
    if (id == std::string_view::npos)
      return;
    const long number = std::atol (std::string (line.substr (id + 5, 12)).c_str ());
    auto is = [line] (std::string_view kind) { return line.substr (0, kind.size ()) == kind; };
    if (is ("{\"event\":\"declare\"") || is ("{\"event\":\"snapshot\""))
      declared.insert (number);
    else if (is ("{\"event\":\"withdraw\""))
      withdrawn.insert (number);
  }

  std::string partial_;
};

enum class Taker { REGULAR_FILE, SLOW_PIPE };

class RunnerStopOfMany : public RunnerLive, public testing::WithParamInterface<Taker> {};

/* The reasons of a stop that takes the runner well past 500 ms: fewer where everything is slower
 * (the sanitizers, an emulator), which takes as long. */
int many_reasons ()
{
#if defined(__SANITIZE_ADDRESS__)
  const int count = 20000;
#else
  const int count = 100000;
#endif
  return static_cast<int> (count / timeout_scale ());
}

/* Every withdrawal of 200,000 events reaches an output that keeps taking, however long that takes:
 * a regular file, and a pipe whose reader takes 64 KiB a millisecond once the stop has begun. */
TEST_P (RunnerStopOfMany, WritesEveryWithdrawalWhileTheOutputTakes)
{
  const int count = many_reasons ();
  std::vector<radar_service::Reason> reasons;
  for (int code = 0; code < count; code++)
    reasons.push_back ({"Reason" + std::to_string (code), code, false});
  RadarService service (test_bus_address (), reasons);
  const size_t events = 2 * count;

  ScratchDir dir;
  const std::string path = dir.file ("events.json");
  plugin_path_ = RADAR_PLUGIN_PATH;
  std::vector<std::string> args = {"--radar-channel", "1"};
  if (GetParam () == Taker::REGULAR_FILE)
    args.insert (args.end (), {"--output", path});
  read_stdout_ = false;
  start (args);

  /* The reader: as fast as it can until told to go slow. */
  RecordTally tally;
  std::mutex lock;
  std::atomic<bool> slow{false}, done{false};
  const int source = GetParam () == Taker::REGULAR_FILE ? -1 : host_->unread_output ();
  std::thread reader;
  if (source >= 0)
    reader = std::thread ([&] {
      std::vector<char> buffer (65536);
      for (ssize_t got; !done && (got = read (source, buffer.data (), buffer.size ())) != 0;) {
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0)
          break;
        {
          std::lock_guard<std::mutex> guard (lock);
          tally.feed (buffer.data (), static_cast<size_t> (got));
        }
        if (slow)
          std::this_thread::sleep_for (Ms (1));
      }
    });
  int file = -1;
  auto read_file = [&] {
    if (file < 0)
      file = open (path.c_str (), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer (1 << 20);
    for (ssize_t got; file >= 0 && (got = read (file, buffer.data (), buffer.size ())) > 0;)
      tally.feed (buffer.data (), static_cast<size_t> (got));
  };
  auto declared = [&] {
    if (source < 0)
      read_file ();
    std::lock_guard<std::mutex> guard (lock);
    return tally.declared.size ();
  };

  ASSERT_TRUE (service.own ());
  const auto deadline = Clock::now () + Ms (scaled_ms (120000));
  while (declared () != events && Clock::now () < deadline)
    (void) LineStream::pump (Clock::now () + Ms (20));
  const bool all_declared = declared () == events;
  if (all_declared) {
    slow = true;
    const auto stopped = Clock::now ();
    send (SIGTERM);
    const std::optional<int> status = host_->wait_exit (Clock::now () + Ms (scaled_ms (60000)));
    EXPECT_TRUE (status.has_value () && exit_code_of (*status) == 0) << err_->transcript ();
    std::cout << "stop of " << events << " events: " << elapsed_ms_since (stopped) << " ms\n";
  }
  done = true;
  if (reader.joinable ())
    reader.join ();
  if (source < 0)
    read_file ();
  if (file >= 0)
    close (file);
  ASSERT_TRUE (all_declared) << declared () << " of " << events << " declared\n" << err_->transcript ();
  EXPECT_EQ (tally.withdrawn.size (), events);
  EXPECT_EQ (tally.withdrawn, tally.declared);
  EXPECT_FALSE (err_has_line_with ("dropped at the stop")) << err_->transcript ();
}

INSTANTIATE_TEST_SUITE_P (Outputs, RunnerStopOfMany, testing::Values (Taker::REGULAR_FILE, Taker::SLOW_PIPE));

/* A local output that fails is closed, once said, and the broker goes on with the exact state. */
TEST_F (RunnerOutputs, AFailedOutputIsClosedWhileTheBrokerKeepsTheExactState)
{
  start_with_broker ({"--output", "/dev/full"});
  ASSERT_TRUE (radar_.own ());
  MqttConsumer consumer (broker_.port (), kPrefix);
  ASSERT_TRUE (consumer.wait_until ([&] { return consumer.rendered () == broker_state (); }, deadline_in ()));
  ASSERT_TRUE (run_until ([this] { return err_has_line_with ("Could not write event record"); }));

  ASSERT_TRUE (radar_.emit (3, "Saturation", true));
  ASSERT_TRUE (radar_.emit (1, "Blockage", true));
  ASSERT_TRUE (radar_.emit (1, "Blockage", false));
  const std::map<std::string, std::string> expected = broker_state ({"Saturation"});

  EXPECT_TRUE (consumer.wait_until ([&] { return consumer.rendered () == expected; }, deadline_in ()));
  EXPECT_EQ (consumer.rendered (), expected);

  /* SIGHUP tries the output again; it still takes nothing, and nothing else changes. */
  send (SIGHUP);
  EXPECT_EQ (
      wait_for_err ("corvane-host: reload: "),
      "corvane-host: reload: cannot write to /dev/full: Error writing to file descriptor: No space left "
      "on device; the local output stays closed");
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  EXPECT_EQ (std::count_if (err_->lines ().begin (), err_->lines ().end (),
                            [] (const std::string &line) {
                              return line.find ("Could not write event record") != std::string::npos;
                            }),
             1)
      << err_->transcript ();
}

} // namespace
} // namespace runner_test
