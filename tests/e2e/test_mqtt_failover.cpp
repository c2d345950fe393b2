/* corvane-host's connection to its brokers: a list of them, against mosquitto and against a real
 * cluster of nats-server nodes (the runner's node killed and started again), brokers that take a
 * connection and never answer, connections that hang, a broker that refuses what it is sent, and
 * the service status line. */
#include "broker.h"
#include "mqtt_subscriber.h"
#include "nats_cluster.h"
#include "notify_socket.h"
#include "runner_with_simulator.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace e2e;
using test_support::BrokerOptions;
using test_support::ConsumerOptions;
using test_support::MosquittoBroker;
using test_support::MqttConsumer;
using test_support::NatsCluster;
using test_support::scaled_ms;

namespace {

const char kPrefix[] = "site/device-7";
/* How long a nats-server cluster may take to serve MQTT again after losing a node: its Raft waits 4
 * to 9 s for a missing leader, and a session asked for meanwhile is held for 4 s and dropped. */
constexpr int kClusterMs = 30000;
const char kStatusLevel[] = "/status";

Clock::time_point in_ms (int nominal_ms)
{
  return Clock::now () + std::chrono::milliseconds (scaled_ms (nominal_ms));
}

std::string broker_at (int port) { return "127.0.0.1:" + std::to_string (port); }

/* A subscriber of a nats-server node: MQTT 3.1.1, QoS 0 (no stream consumer for its session). */
ConsumerOptions of_the_cluster ()
{
  ConsumerOptions options;
  options.qos = 0;
  options.mqtt311 = true;
  return options;
}

/* What a fresh subscriber to the prefix gets at the broker on port: every retained topic's state. */
std::map<std::string, std::string> retained_at (int port, const std::string &prefix = kPrefix,
                                                ConsumerOptions options = {})
{
  std::map<std::string, std::string> state;
  MqttConsumer consumer (port, prefix, options);
  for (const auto &[topic, payload] : consumer.topics ())
    state[topic] = test_support::payload_state (payload);
  return state;
}

/* "19:31:15.123456" of a g_get_real_time time. */
std::string time_of_day (gint64 us)
{
  g_autoptr (GDateTime) time = g_date_time_new_from_unix_utc (us / G_USEC_PER_SEC);
  g_autofree char *text = g_date_time_format (time, "%H:%M:%S");
  g_autofree char *micro = g_strdup_printf (".%06d", static_cast<int> (us % G_USEC_PER_SEC));
  return std::string (text) + micro;
}

/* The lines of several sources in the order of their times. */
std::string timeline (std::vector<std::pair<gint64, std::string>> lines)
{
  std::stable_sort (lines.begin (), lines.end (),
                    [] (const auto &a, const auto &b) { return a.first < b.first; });
  std::string text;
  for (const auto &[at, line] : lines)
    text += time_of_day (at) + " " + line + "\n";
  return text;
}

std::vector<std::pair<gint64, std::string>> named (const std::string &name, const LineStream &stream)
{
  auto lines = stream.timed_lines ();
  for (auto &[at, line] : lines)
    line = name + ": " + line;
  return lines;
}

std::string joined (const std::map<std::string, std::string> &state)
{
  std::string text;
  for (const auto &[topic, payload] : state)
    text += "  " + topic + " = " + payload + "\n";
  return text;
}

/* A TCP server that takes every connection and never says a word: the kernel completes the
 * handshakes, the test accepts them whenever it waits. */
class SilentServer {
public:
  /* backlog 0 with one connection of the test's own waiting: the queue is full, so the kernel
   * drops every SYN that comes (a connection that hangs). */
  explicit SilentServer (bool full = false)
  {
    fd_ = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind (fd_, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0 ||
        listen (fd_, full ? 0 : 16) != 0 ||
        getsockname (fd_, reinterpret_cast<sockaddr *> (&address), &length) != 0)
      throw std::runtime_error ("no test server");
    port_ = ntohs (address.sin_port);
    if (full) {
      filler_ = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect (filler_, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0)
        throw std::runtime_error ("the test server's queue cannot be filled");
    }
  }
  ~SilentServer ()
  {
    for (int fd : accepted_)
      close (fd);
    if (filler_ >= 0)
      close (filler_);
    close (fd_);
  }
  SilentServer (const SilentServer &) = delete;
  SilentServer &operator= (const SilentServer &) = delete;

  int port () const { return port_; }
  int accepted () const { return static_cast<int> (accepted_.size ()); }

  /* Accepts what comes, and drains the children's pipes, until done () or the deadline. */
  bool wait_until (const std::function<bool ()> &done, Clock::time_point deadline)
  {
    while (!done ()) {
      if (Clock::now () >= deadline)
        return false;
      (void) LineStream::pump (std::min (deadline, Clock::now () + std::chrono::milliseconds (50)), fd_);
      for (int fd; (fd = accept4 (fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        accepted_.push_back (fd);
    }
    return true;
  }

private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

class MqttFailover : public RunnerWithSimulator {
protected:
  ~MqttFailover () override
  {
    runner_.reset ();
    twin_.reset ();
    sim_.reset ();
  }

  RunnerLaunch runner_to (const std::string &url) const
  {
    RunnerLaunch launch = runner_on_bus ();
    launch.radar_channel = "1";
    launch.output = "none";
    launch.options = {"--mqtt", url};
    return launch;
  }

  /* The runner publishing to the brokers of url, once it is ready. */
  void start_runner (const std::string &url, const std::vector<std::string> &environment = {})
  {
    RunnerLaunch launch = runner_to (url);
    launch.child.environment = environment;
    runner_ = test_support::start_runner (launch);
  }

  /* A second runner on the same radar service, publishing to a mosquitto of its own without ever
   * losing it: what a subscriber sees there is the current state of every event. */
  void start_twin ()
  {
    reference_ = std::make_unique<MosquittoBroker> ();
    RunnerLaunch launch = runner_to ("mqtt://" + broker_at (reference_->port ()) + "/" + kPrefix);
    launch.wait_ready = false;
    twin_ = test_support::start_runner (launch);
    ASSERT_TRUE (twin_->err ().find ("mqtt: connected to", deadline_in ())) << twin_->err ().transcript ();
  }

  /* Until a fresh subscriber at port gets what one gets from the twin, the state settled and
   * "online" in it. */
  void expect_the_current_state_at (int port, Clock::time_point deadline, ConsumerOptions options = {})
  {
    std::map<std::string, std::string> seen, current;
    /* Settled when two polls a quarter of a second apart agree: "changes done" from the simulator
     * does not say that the twin has published them, and one poll may catch both without the
     * last change (a later subscriber would then get it live, as no retained state). */
    for (int agreed = 0;;) {
      current = retained_at (reference_->port ());
      /* A cluster node refuses a session while its streams elect a leader. */
      try {
        seen = retained_at (port, kPrefix, options);
      } catch (const std::runtime_error &error) {
        seen = {{"(no subscriber)", error.what ()}};
      }
      const bool same =
          seen == current && current.size () > 1 && current[std::string (kPrefix) + kStatusLevel] == "online";
      agreed = same ? agreed + 1 : 0;
      if (agreed == 2 || Clock::now () >= deadline)
        break;
      /* The pump returns with the children's lines: the whole quarter is waited out. */
      for (const auto until = in_ms (250); Clock::now () < until;)
        (void) LineStream::pump (until);
    }
    EXPECT_EQ (joined (seen), joined (current)) << transcripts ();
    EXPECT_EQ (current[std::string (kPrefix) + kStatusLevel], "online");
  }

  int lines_with (const std::string &text) const
  {
    int count = 0;
    for (const std::string &line : runner_->err ().lines ())
      count += line.find (text) != std::string::npos;
    return count;
  }

  std::string transcripts () const
  {
    if (!explain_)
      return children_transcripts (false);
    /* The cluster's story is long: told once, at the first failure. */
    if (explained_)
      return children_transcripts (false) + "(the cluster's timeline: at the first failure)\n";
    explained_ = true;
    return children_transcripts (false) + explain_ ();
  }

  /* For a failure message: each surviving node's retained state against the twin's and its streams
   * as it sees them, then the runner's, the simulator's, the nodes' and the test's lines in the
   * order of their times (the nodes' as they stamped them, the others' as the test read them). */
  std::string cluster_story (const NatsCluster &cluster) const
  {
    std::string text = "what each node holds:\n";
    for (int node = 0; node < cluster.size (); node++) {
      text += cluster.view (node);
      if (!cluster.running (node))
        continue;
      try {
        std::map<std::string, std::string> state =
            retained_at (cluster.mqtt_port (node), kPrefix, of_the_cluster ());
        std::map<std::string, std::string> current = retained_at (reference_->port ());
        for (const auto &[topic, payload] : current)
          if (state.count (topic) == 0 || state[topic] != payload)
            text += "  lacks " + topic + " = " + payload + " (holds " +
                    (state.count (topic) ? state[topic] : std::string ("nothing")) + ")\n";
        for (const auto &[topic, payload] : state)
          if (current.count (topic) == 0)
            text += "  holds more: " + topic + " = " + payload + "\n";
      } catch (const std::runtime_error &error) {
        text += std::string ("  no subscriber: ") + error.what () + "\n";
      }
    }
    auto lines = cluster.timed_lines ();
    lines.insert (lines.end (), marks_.begin (), marks_.end ());
    for (const auto &[name, child] : {std::pair<const char *, Child *>{"runner", runner_.get ()},
                                      {"twin", twin_.get ()},
                                      {"sim", sim_.get ()}}) {
      if (child == nullptr)
        continue;
      auto more = named (name, child->err ());
      lines.insert (lines.end (), more.begin (), more.end ());
      if (child->has_out ()) {
        more = named (std::string (name) + " out", child->out ());
        lines.insert (lines.end (), more.begin (), more.end ());
      }
    }
    return text + "timeline (UTC):\n" + timeline (std::move (lines));
  }

  /* What the test did, at the time it did it, for the timeline of a failure message. */
  void mark (const std::string &what) { marks_.emplace_back (g_get_real_time (), "test: " + what); }

  std::unique_ptr<MosquittoBroker> reference_;
  /* More for a failure message: what a test with a cluster knows of it. */
  std::function<std::string ()> explain_;
  mutable bool explained_ = false;
  std::vector<std::pair<gint64, std::string>> marks_;
  std::unique_ptr<Child> twin_;
};

/* A server that takes the TCP connection and never answers is one line within seconds (libmosquitto
 * alone would wait a keep-alive and a half and say "Unknown error."); the retries go on as usual and
 * say nothing more. */
TEST_F (MqttFailover, ABrokerThatNeverAnswersIsOneLineWithinSecondsThenTheUsualRetries)
{
  SilentServer server;
  start_sim ();
  start_runner ("mqtt://" + broker_at (server.port ()) + "/" + kPrefix);
  ASSERT_TRUE (runner_->err ().find ("mqtt: cannot connect to " + broker_at (server.port ()) +
                                         ": the broker took the TCP connection but did not answer within 5 s",
                                     in_ms (8000)))
      << transcripts ();
  /* Two more attempts: the second was given up too, before the third came. */
  ASSERT_TRUE (server.wait_until ([&] { return server.accepted () >= 3; }, in_ms (8000)))
      << server.accepted () << " connections\n"
      << transcripts ();
  (void) server.wait_until ([] { return false; }, in_ms (200));
  EXPECT_EQ (lines_with ("mqtt: "), 1) << transcripts ();
}

/* A connection whose SYNs go unanswered would wait for the kernel's minutes; it is given up after
 * about 10 s, and the runner still stops at once while it tries again. */
TEST_F (MqttFailover, AConnectionThatHangsIsGivenUpAfterTenSecondsWithOneLine)
{
  SilentServer server (true);
  start_sim ();
  const auto started = Clock::now ();
  start_runner ("mqtt://" + broker_at (server.port ()) + "/" + kPrefix);
  ASSERT_TRUE (runner_->err ().find ("mqtt: cannot connect to " + broker_at (server.port ()) +
                                         ": no TCP connection within 10 s",
                                     in_ms (14000)))
      << transcripts ();
  EXPECT_GE (Clock::now () - started, std::chrono::seconds (9));
  EXPECT_EQ (server.accepted (), 0);
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
  EXPECT_EQ (test_support::exit_code_of (*status), 0) << transcripts ();
  EXPECT_EQ (lines_with ("mqtt: "), 1) << transcripts ();
}

/* The first broker down: the second at once. Then the second lost: the third, which holds nothing
 * of the runner's and gets the whole state on the new connection. */
TEST_F (MqttFailover, AListGoesOnToTheNextBrokerAtOnceAndANewOneGetsTheWholeState)
{
  const int down = test_support::free_port ();
  MosquittoBroker first, second;
  start_sim ();
  start_twin ();
  start_runner ("mqtt://" + broker_at (down) + "," + broker_at (first.port ()) + "," +
                broker_at (second.port ()) + "/" + kPrefix);
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to " + broker_at (first.port ()), in_ms (2000)))
      << transcripts ();
  EXPECT_EQ (lines_with ("mqtt: cannot connect to " + broker_at (down) + ": Connection refused"), 1)
      << transcripts ();
  expect_the_current_state_at (first.port (), deadline_in ());

  sim ({"set Saturation on", "set Blockage on"});
  first.kill ();
  sim ({"set Blockage off", "add Fog 7 on"});
  const auto killed = Clock::now ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to " + broker_at (second.port ()), in_ms (5000)))
      << transcripts ();
  EXPECT_LT (Clock::now () - killed, std::chrono::milliseconds (scaled_ms (5000)));
  expect_the_current_state_at (second.port (), deadline_in ());
  EXPECT_EQ (lines_with ("mqtt: connection to " + broker_at (first.port ()) + " lost"), 1) << transcripts ();
}

/* Messages held for a broker that went away, and the next broker of the list with a maximum packet
 * size smaller than they are: the runner goes on there (what does not fit is refused with a line),
 * it does not die. */
TEST_F (MqttFailover, HeldMessagesTooLargeForTheNextBrokerDoNotKillTheRunner)
{
  MosquittoBroker first;
  BrokerOptions small;
  small.extra_config = "max_packet_size 150\n";
  MosquittoBroker second (small);
  start_sim ();
  RunnerLaunch launch =
      runner_to ("mqtt://" + broker_at (first.port ()) + "," + broker_at (second.port ()) + "/" + kPrefix);
  launch.output = "";
  runner_ = test_support::start_runner (launch);
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to " + broker_at (first.port ()), in_ms (2000)))
      << transcripts ();
  {
    /* "online" follows the states of the turn that declared and subscribed to the signal: the
     * changes below are then followed. */
    MqttConsumer before (first.port (), kPrefix);
    const std::string status = std::string (kPrefix) + kStatusLevel;
    ASSERT_TRUE (before.wait_until (
        [&] {
          const auto topics = before.topics ();
          const auto it = topics.find (status);
          return it != topics.end () && it->second == "online";
        },
        deadline_in ()))
        << transcripts ();
  }
  first.pause ();
  sim ({"set Saturation on", "set Blockage on", "set Saturation off"});
  for (const char *expected : {"\"disruption\":true", "\"disruption\":true", "\"disruption\":false"})
    ASSERT_TRUE (runner_->out ().find (expected, deadline_in ())) << transcripts ();
  first.kill ();
  EXPECT_TRUE (runner_->err ().find ("mqtt: connected to " + broker_at (second.port ()), in_ms (5000)))
      << transcripts ();
  MqttConsumer watcher (second.port (), kPrefix);
  EXPECT_TRUE (watcher.sync (deadline_in ())) << transcripts ();
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
  EXPECT_EQ (test_support::exit_code_of (*status), 0) << transcripts ();
}

/* A broker of the list whose maximum packet size refused the states, then the next one without
 * a limit: that one gets every state, not only "online". */
TEST_F (MqttFailover, TheNextBrokerWithoutALimitGetsTheStatesTheLastOneRefused)
{
  BrokerOptions small;
  small.extra_config = "max_packet_size 150\n";
  MosquittoBroker first (small);
  MosquittoBroker second;
  start_sim ();
  start_twin ();
  start_runner ("mqtt://" + broker_at (first.port ()) + "," + broker_at (second.port ()) + "/" + kPrefix);
  ASSERT_TRUE (runner_->err ().find ("refuses the state of event", in_ms (2000))) << transcripts ();
  first.kill ();
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to " + broker_at (second.port ()), in_ms (5000)))
      << transcripts ();
  expect_the_current_state_at (second.port (), deadline_in ());
}

/* Three nats-server nodes, the runner given their three MQTT listeners. Killing its node while
 * changes arrive, it publishes through another; the third node's subscribers see exactly the
 * current state (the cluster replicates the retained messages); the killed node back, nothing
 * changes for them. The runner tries the next node within a quarter of a second; the cluster
 * itself answers MQTT on the surviving nodes only once the dead node's Raft groups have a new
 * leader (nats-server waits 4 to 9 s for a missing leader) and refuses a session meanwhile after 4
 * s, which is most of the time this takes. */
TEST_F (MqttFailover, AClusterNodeKilledUnderTheRunnerLeavesTheOthersWithTheExactState)
{
  NatsCluster cluster;
  explain_ = [this, &cluster] { return cluster_story (cluster); };
  start_sim ();
  start_twin ();
  std::string url = "mqtt://";
  for (int node = 0; node < cluster.size (); node++)
    url += (node > 0 ? "," : "") + broker_at (cluster.mqtt_port (node));
  /* The node that a line names. */
  auto node_of = [&cluster] (const std::string &line) {
    for (int node = 0; node < cluster.size (); node++)
      if (line.find (broker_at (cluster.mqtt_port (node))) != std::string::npos)
        return node;
    return -1;
  };
  /* Its connection's debug lines (each attempt) too. */
  start_runner (url + "/" + kPrefix, {"G_MESSAGES_DEBUG=mqtt"});
  mark ("runner started");
  /* The first node, unless it had no answer yet for a new session. */
  auto line = runner_->err ().find ("mqtt: connected to 127.0.0.1:", in_ms (kClusterMs));
  ASSERT_TRUE (line) << transcripts ();
  const int on = node_of (*line);
  expect_the_current_state_at (cluster.mqtt_port ((on + 2) % 3), in_ms (kClusterMs), of_the_cluster ());

  /* Changes every 50 ms, the node killed amid them. */
  std::vector<std::string> changes;
  for (int i = 0; i < 20; i++)
    changes.insert (changes.end (),
                    {"set Saturation " + std::string (i % 2 ? "off" : "on"), "set Blockage on", "wait 50"});
  changes.insert (changes.end (), {"set Blockage off", "add Fog 7 on", "echo changes done"});
  sim (changes);
  mark ("changes sent to the simulator");
  for (const auto until = Clock::now () + std::chrono::milliseconds (300); Clock::now () < until;)
    (void) LineStream::pump (until);
  const auto killed = Clock::now ();
  mark ("killing n" + std::to_string (on + 1));
  cluster.kill (on);
  mark ("n" + std::to_string (on + 1) + " killed");
  line = runner_->err ().find ("mqtt: connected to 127.0.0.1:", in_ms (kClusterMs));
  ASSERT_TRUE (line) << transcripts ();
  const auto failover = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now () - killed);
  RecordProperty ("failover_ms", static_cast<int> (failover.count ()));
  const int now_on = node_of (*line);
  const int third = 3 - on - now_on;
  mark ("runner on n" + std::to_string (now_on + 1) + ", the third node n" + std::to_string (third + 1));
  ASSERT_TRUE (sim_->out ().find ("changes done", deadline_in ())) << transcripts ();
  expect_the_current_state_at (cluster.mqtt_port (third), in_ms (kClusterMs), of_the_cluster ());

  /* What the third node's subscriber holds now: nothing of it changes when the killed node is back.
   * nats-server may send a subscriber some retained messages again as the node rejoins: the very
   * payloads it holds, which change nothing. */
  std::unique_ptr<MqttConsumer> watcher;
  for (const auto until = in_ms (kClusterMs); !watcher && Clock::now () < until;) {
    try {
      watcher = std::make_unique<MqttConsumer> (cluster.mqtt_port (third), kPrefix, of_the_cluster ());
    } catch (const std::runtime_error &) {
      (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (250));
    }
  }
  ASSERT_TRUE (watcher) << transcripts ();
  /* A watcher that its node drops is a failure told with the cluster's story. */
  auto watch = [&] (const std::function<bool ()> &done, Clock::time_point deadline) {
    try {
      return watcher->wait_until (done, deadline);
    } catch (const std::runtime_error &error) {
      ADD_FAILURE () << "the watcher at n" << third + 1 << ": " << error.what () << "\n" << transcripts ();
      return false;
    }
  };
  /* The retained messages may still be on their way when the subscription is made: what it holds
   * is taken once every one has come. */
  const auto current = retained_at (reference_->port ());
  auto state_of = [] (const std::map<std::string, std::string> &topics) {
    std::map<std::string, std::string> state;
    for (const auto &[topic, payload] : topics)
      state[topic] = test_support::payload_state (payload);
    return state;
  };
  ASSERT_TRUE (watch ([&] { return state_of (watcher->topics ()) == current; }, in_ms (kClusterMs)))
      << joined (state_of (watcher->topics ())) << "instead of\n"
      << joined (current) << transcripts ();
  const std::map<std::string, std::string> held = watcher->topics ();
  const size_t before = watcher->messages ().size ();
  mark ("starting n" + std::to_string (on + 1) + " again");
  cluster.start (on);
  ASSERT_TRUE (cluster.wait_until_serving (on, in_ms (kClusterMs))) << transcripts ();
  (void) watch ([] { return false; }, in_ms (2000));
  std::string changed;
  int repeated = 0;
  for (size_t i = before; i < watcher->messages ().size (); i++) {
    const auto &message = watcher->messages ()[i];
    auto it = held.find (message.topic);
    if (it != held.end () && it->second == message.payload)
      repeated++;
    else
      changed += "  " + message.topic + " = " + message.payload + "\n";
  }
  RecordProperty ("repeated_after_rejoin", repeated);
  EXPECT_EQ (changed, "") << "what the subscriber got after the node came back\n" << transcripts ();
  expect_the_current_state_at (cluster.mqtt_port (third), deadline_in (), of_the_cluster ());
  EXPECT_EQ (lines_with ("mqtt: connection to " + broker_at (cluster.mqtt_port (on)) + " lost"), 1)
      << transcripts ();
}

/* A device's access list lets it write under its own prefix only (MQTT 5 acknowledgements tell
 * the runner): one that publishes under another device's prefix says so once, however many of
 * its messages are refused. */
TEST_F (MqttFailover, ABrokerThatRefusesWhatItIsSentIsOneLine)
{
  /* Every device writes under its own prefix, reads all; the test's subscriber has its topic. */
  BrokerOptions options;
  options.user = "device-7";
  options.password = "s3cret";
  options.acl = "pattern readwrite %u/#\npattern read #\npattern readwrite test-sync/#\n";
  MosquittoBroker broker (options);
  start_sim ();
  const std::vector<std::string> password = {"CORVANE_MQTT_PASSWORD=s3cret"};
  start_runner ("mqtt://device-7@" + broker_at (broker.port ()) + "/device-8", password);
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to", deadline_in ())) << transcripts ();
  ASSERT_TRUE (runner_->err ().find (broker_at (broker.port ()) + " refused a message: Not authorized",
                                     deadline_in ()))
      << transcripts ();
  sim ({"set Saturation on", "set Saturation off", "sync", "echo synced"});
  ASSERT_TRUE (sim_->out ().find ("synced", deadline_in ()));
  ConsumerOptions account;
  account.user = "device-7";
  account.password = "s3cret";
  EXPECT_TRUE (retained_at (broker.port (), "device-8", account).empty ());
  runner_->signal (SIGTERM);
  (void) runner_->wait_exit (deadline_in ());
  EXPECT_EQ (lines_with ("refused a message"), 1) << transcripts ();

  /* Under its own prefix: all of it taken, nothing said. */
  start_runner ("mqtt://device-7@" + broker_at (broker.port ()) + "/device-7", password);
  ASSERT_TRUE (runner_->err ().find ("mqtt: connected to", deadline_in ())) << transcripts ();
  std::map<std::string, std::string> own;
  for (auto deadline = deadline_in (); Clock::now () < deadline;) {
    own = retained_at (broker.port (), "device-7", account);
    if (own["device-7/status"] == "online")
      break;
  }
  EXPECT_EQ (own["device-7/status"], "online") << joined (own);
  EXPECT_GT (own.size (), 1u);
  EXPECT_EQ (lines_with ("refused"), 0) << transcripts ();
}

/* Under systemd the status line says where the broker stands. */
TEST_F (MqttFailover, TheServiceStatusSaysTheBrokersState)
{
  auto broker = std::make_unique<MosquittoBroker> ();
  const std::string at = broker_at (broker->port ());
  test_support::ScratchDir dir;
  test_support::NotifySocket manager (dir.file ("notify"));
  start_sim ();
  start_runner ("mqtt://" + at + "/" + kPrefix, {"NOTIFY_SOCKET=" + manager.path ()});
  auto status_has = [&] (const std::string &text) {
    return test_support::run_until ([&] {
      return !manager.messages ().empty () && manager.messages ().back ().find (text) != std::string::npos;
    });
  };
  EXPECT_TRUE (status_has ("events declared; MQTT connected to " + at)) << manager.messages ().back ();
  broker->kill ();
  EXPECT_TRUE (status_has ("; MQTT cannot connect to " + at + ": Connection refused; retrying"))
      << manager.messages ().back ();
}

} // namespace
