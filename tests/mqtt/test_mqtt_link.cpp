/* The connection to the broker alone against a mosquitto of the test's own, on a main context of
 * the test's own: publishing and the acknowledgements, the retained scan, listening, the broker's
 * limits (its maximum packet size and receive maximum), a broker killed, paused and started again,
 * the stop, and the settings libmosquitto refuses. */
#include "broker.h"
#include "mqtt_link.h"
#include "mqtt_subscriber.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

using test_support::BrokerOptions;
using test_support::MosquittoBroker;
using test_support::MqttConsumer;
using test_support::scaled_ms;

namespace {

const char kPrefix[] = "test/link";
const char kWill[] = "test/link/status";
/* The sink's window. */
constexpr guint kWindow = 256;

MqttConfig config_for (int port, int qos = 1)
{
  MqttConfig config;
  config.url.brokers = {{"127.0.0.1", port}};
  config.url.prefix = kPrefix;
  config.client_id = mqtt_default_client_id (kPrefix);
  config.qos = qos;
  return config;
}

class Link : public ::testing::Test {
protected:
  void SetUp () override
  {
    g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    context_ = g_main_context_new ();
    g_main_context_push_thread_default (context_);
  }

  void TearDown () override
  {
    if (link_ != nullptr) {
      EXPECT_TRUE (mqtt_link_stop (link_, FALSE));
      mqtt_link_free (link_);
    }
    g_main_context_pop_thread_default (context_);
    g_main_context_unref (context_);
  }

  void start (const MqttConfig &config, guint window = kWindow, const char *will = "offline")
  {
    g_autoptr (GError) error = nullptr;
    link_ = mqtt_link_new (config, kWill, will, window, on_message, this, &error);
    ASSERT_NE (link_, nullptr) << error->message;
  }

  /* Iterates the test's context (and the default one, which reads the broker's log) until done or
   * the scaled timeout. */
  bool run_until (const std::function<bool ()> &done, int nominal_ms = test_support::kWaitMs)
  {
    const gint64 until = g_get_monotonic_time () + scaled_ms (nominal_ms) * G_TIME_SPAN_MILLISECOND;
    GSource *tick = g_timeout_source_new (20);
    g_source_set_callback (
        tick, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach (tick, context_);
    while (!done () && g_get_monotonic_time () < until) {
      g_main_context_iteration (context_, TRUE);
      while (g_main_context_iteration (nullptr, FALSE))
        ;
    }
    g_source_destroy (tick);
    g_source_unref (tick);
    return done ();
  }

  size_t count (MqttLinkNote note) const
  {
    return static_cast<size_t> (std::count_if (messages_.begin (), messages_.end (),
                                               [note] (const MqttLinkMessage &m) { return m.note == note; }));
  }

  bool connected_times (size_t times)
  {
    return run_until ([&] { return count (MqttLinkNote::CONNECTED) >= times; });
  }

  /* Publishes count retained messages under PREFIX/NAME/i, all taken; their ids. */
  std::vector<int> publish (const std::string &name, int count, size_t payload_size = 8)
  {
    std::vector<int> mids;
    const std::string payload (payload_size, 'x');
    for (int i = 0; i < count; i++) {
      const std::string topic = std::string (kPrefix) + "/" + name + "/" + std::to_string (i);
      int mid = 0;
      std::string reason;
      EXPECT_EQ (mqtt_link_publish (link_, topic.c_str (), &payload, true, &mid, &reason), MqttPublish::TAKEN)
          << reason;
      mids.push_back (mid);
    }
    mqtt_link_send (link_);
    return mids;
  }

  /* Waits until the ids of mids are all acknowledged, woken by ACKED; every id taken. */
  bool acknowledged (const std::vector<int> &mids, int nominal_ms = test_support::kWaitMs)
  {
    const std::multiset<int> wanted (mids.begin (), mids.end ());
    return run_until (
        [&] {
          mqtt_link_take_acks (link_, acks_);
          std::multiset<int> got (acks_.begin (), acks_.end ());
          if (std::includes (got.begin (), got.end (), wanted.begin (), wanted.end ()))
            return true;
          const size_t missing = wanted.size () > got.size () ? wanted.size () - got.size () : 1;
          if (!mqtt_link_wake_after (link_, static_cast<guint> (missing)))
            mqtt_link_take_acks (link_, acks_);
          return false;
        },
        nominal_ms);
  }

  static void on_message (const MqttLinkMessage &message, gpointer data)
  {
    static_cast<Link *> (data)->messages_.push_back (message);
  }

  GMainContext *context_ = nullptr;
  MqttLink *link_ = nullptr;
  std::vector<MqttLinkMessage> messages_;
  std::vector<int> acks_;
};

TEST_F (Link, ConnectsPublishesAndHandsOverEveryAcknowledgementAtEachQoS)
{
  MosquittoBroker broker;
  for (int qos : {0, 1, 2}) {
    SCOPED_TRACE (qos);
    messages_.clear ();
    acks_.clear ();
    start (config_for (broker.port (), qos));
    ASSERT_TRUE (connected_times (1));
    EXPECT_EQ (mqtt_link_state (link_), "connected to 127.0.0.1:" + std::to_string (broker.port ()));
    const std::string name = "q" + std::to_string (qos);
    const std::vector<int> mids = publish (name, 50);
    ASSERT_TRUE (acknowledged (mids));
    /* QoS 0's messages were only sent: the broker may handle the subscriber's first. */
    MqttConsumer consumer (broker.port (), std::string (kPrefix) + "/" + name);
    EXPECT_TRUE (
        consumer.wait_until ([&] { return consumer.topics ().size () == 50; }, test_support::deadline_in ()))
        << consumer.topics ().size ();
    ASSERT_TRUE (mqtt_link_stop (link_, FALSE));
    mqtt_link_free (link_);
    link_ = nullptr;
  }
}

/* A stop with the will asked for leaves the broker to publish it; a clean one drops it, leaving
 * the last message published on the will's topic retained. A link made without a will leaves it
 * whichever way it goes. */
TEST_F (Link, AStopHasTheBrokerPublishTheWillOnlyWhenAskedTo)
{
  MosquittoBroker broker;
  const struct {
    bool with_will;
    const char *will;
    const char *left;
  } cases[] = {{false, "offline", "online"}, {true, "offline", "offline"}, {true, nullptr, "online"}};
  for (const auto &[with_will, will, left] : cases) {
    SCOPED_TRACE (std::string (with_will ? "stop with the will" : "clean stop") +
                  (will == nullptr ? ", no will" : ""));
    messages_.clear ();
    acks_.clear ();
    start (config_for (broker.port ()), kWindow, will);
    ASSERT_TRUE (connected_times (1));
    const std::string online = "online";
    int mid = 0;
    std::string reason;
    ASSERT_EQ (mqtt_link_publish (link_, kWill, &online, true, &mid, &reason), MqttPublish::TAKEN) << reason;
    mqtt_link_send (link_);
    ASSERT_TRUE (acknowledged ({mid}));
    MqttConsumer watcher (broker.port (), kWill);
    ASSERT_TRUE (watcher.sync (test_support::deadline_in ()));
    ASSERT_TRUE (mqtt_link_stop (link_, with_will));
    mqtt_link_free (link_);
    link_ = nullptr;
    /* The broker publishes the will, or drops it, as it lets the connection go. */
    const auto deadline = test_support::deadline_in ();
    for (;;) {
      auto line = broker.log ().next (deadline);
      ASSERT_TRUE (line) << "the broker did not see the link go";
      if (line->find ("Client corvane") != std::string::npos &&
          (line->find ("disconnected") != std::string::npos ||
           line->find ("closed its") != std::string::npos))
        break;
    }
    ASSERT_TRUE (watcher.sync (test_support::deadline_in ()));
    EXPECT_EQ (watcher.topics ().at (kWill), left);
  }
}

TEST_F (Link, WakesOnceAsManyAcknowledgementsWaitAsAskedFor)
{
  MosquittoBroker broker;
  start (config_for (broker.port ()));
  ASSERT_TRUE (connected_times (1));
  const std::vector<int> mids = publish ("wake", 10);
  ASSERT_TRUE (mqtt_link_wake_after (link_, 10));
  ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::ACKED) == 1; }));
  /* Ten wait now: asking for ten or fewer says so instead of arming. */
  EXPECT_FALSE (mqtt_link_wake_after (link_, 10));
  EXPECT_FALSE (mqtt_link_wake_after (link_, 3));
  EXPECT_TRUE (mqtt_link_wake_after (link_, 11));
  EXPECT_TRUE (mqtt_link_wake_after (link_, 0));
  mqtt_link_take_acks (link_, acks_);
  EXPECT_EQ (std::multiset<int> (acks_.begin (), acks_.end ()),
             std::multiset<int> (mids.begin (), mids.end ()));
  /* Taken: none wait, and nothing more was said. */
  EXPECT_TRUE (mqtt_link_wake_after (link_, 1));
  const std::vector<int> more = publish ("more", 1);
  ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::ACKED) == 2; }));
  mqtt_link_take_acks (link_, acks_);
  EXPECT_EQ (acks_.back (), more.front ());
}

TEST_F (Link, SendsTheRetainedStateBeforeTheScanIsDoneAndBeforeWhatFollows)
{
  MosquittoBroker broker;
  start (config_for (broker.port ()));
  ASSERT_TRUE (connected_times (1));
  ASSERT_TRUE (acknowledged (publish ("kept", 20)));
  const int scan = mqtt_link_ask_retained (link_, std::string (kPrefix) + "/kept/#");
  ASSERT_NE (scan, 0);
  /* Cleared after the scan was asked for: the broker still sends it first. */
  int mid = 0;
  std::string reason;
  ASSERT_EQ (
      mqtt_link_publish (link_, (std::string (kPrefix) + "/kept/0").c_str (), nullptr, true, &mid, &reason),
      MqttPublish::TAKEN);
  mqtt_link_send (link_);
  ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::SCANNED) == 1; }));
  std::set<std::string> retained;
  for (const MqttLinkMessage &message : messages_) {
    if (message.note == MqttLinkNote::SCANNED) {
      EXPECT_EQ (message.mid, scan);
      break;
    }
    if (message.note == MqttLinkNote::RETAINED) {
      EXPECT_TRUE (message.retained);
      EXPECT_EQ (message.payload, "xxxxxxxx");
      retained.insert (message.text);
    }
  }
  EXPECT_EQ (retained.size (), 20u);
  ASSERT_TRUE (acknowledged ({mid}));
  MqttConsumer consumer (broker.port (), kPrefix);
  EXPECT_EQ (consumer.topics ().count (std::string (kPrefix) + "/kept/0"), 0u);
}

TEST_F (Link, HandsOverWhatComesOnTheListenedTopicRetainedOrNot)
{
  MosquittoBroker broker;
  start (config_for (broker.port ()));
  ASSERT_TRUE (connected_times (1));
  const std::string topic = "ha/status";
  const std::string online = "online";
  int mid = 0;
  std::string reason;
  ASSERT_EQ (mqtt_link_publish (link_, topic.c_str (), &online, true, &mid, &reason), MqttPublish::TAKEN);
  mqtt_link_send (link_);
  ASSERT_TRUE (acknowledged ({mid}));
  mqtt_link_listen (link_, topic);
  ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::MESSAGE) == 1; }));
  const std::string again = "online again";
  ASSERT_EQ (mqtt_link_publish (link_, topic.c_str (), &again, false, &mid, &reason), MqttPublish::TAKEN);
  mqtt_link_send (link_);
  ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::MESSAGE) == 2; }));
  std::vector<std::pair<std::string, bool>> heard;
  for (const MqttLinkMessage &message : messages_)
    if (message.note == MqttLinkNote::MESSAGE) {
      EXPECT_EQ (message.text, topic);
      heard.emplace_back (message.payload, message.retained);
    }
  EXPECT_EQ (heard, (std::vector<std::pair<std::string, bool>>{{"online", true}, {"online again", false}}));
  EXPECT_EQ (count (MqttLinkNote::RETAINED), 0u);
}

/* A broker that takes packets of at most 183 bytes: libmosquitto 2.0.11 aborts at one size between
 * its own two checks. A 6-byte topic: QoS 1 over MQTT 5 adds 14 bytes to the payload, QoS 0 12. */
TEST_F (Link, RefusesWhatIsLargerThanTheBrokersMaximumPacketSizeAndSendsTheRest)
{
  BrokerOptions options;
  options.extra_config = "max_packet_size 183\n";
  MosquittoBroker broker (options);
  struct Case {
    int qos;
    size_t payload;
    const char *refusal; /* empty: taken */
  };
  const Case cases[] = {
      {1, 168, ""},
      {1, 169, ""},
      {1, 170, "184 bytes, more than the broker's maximum packet size of 183"},
      {1, 171, "185 bytes, more than the broker's maximum packet size of 183"},
      {1, 100000, "100015 bytes, more than the broker's maximum packet size of 183"},
      {0, 171, ""},
      {0, 172, "184 bytes, more than the broker's maximum packet size of 183"},
  };
  for (int qos : {0, 1}) {
    messages_.clear ();
    acks_.clear ();
    start (config_for (broker.port (), qos));
    ASSERT_TRUE (connected_times (1));
    std::vector<int> taken;
    for (const Case &c : cases) {
      if (c.qos != qos)
        continue;
      SCOPED_TRACE (std::to_string (qos) + " " + std::to_string (c.payload));
      const std::string payload (c.payload, 'p');
      int mid = 0;
      std::string reason;
      MqttPublish result = mqtt_link_publish (link_, "t/size", &payload, false, &mid, &reason);
      if (*c.refusal == '\0') {
        EXPECT_EQ (result, MqttPublish::TAKEN) << reason;
        taken.push_back (mid);
      } else {
        EXPECT_EQ (result, MqttPublish::REFUSED);
        EXPECT_EQ (reason, c.refusal);
      }
    }
    mqtt_link_send (link_);
    /* The broker took the largest ones allowed, and kept the connection. */
    ASSERT_TRUE (acknowledged (taken));
    EXPECT_EQ (count (MqttLinkNote::LOST), 0u);
    ASSERT_TRUE (mqtt_link_stop (link_, FALSE));
    mqtt_link_free (link_);
    link_ = nullptr;
  }
}

/* A broker that grants one message in flight: every message of a burst goes out and is
 * acknowledged, at the broker's pace. */
TEST_F (Link, SendsABurstThroughABrokersReceiveMaximumOfOne)
{
  BrokerOptions options;
  options.extra_config = "max_inflight_messages 1\n";
  MosquittoBroker broker (options);
  start (config_for (broker.port ()));
  ASSERT_TRUE (connected_times (1));
  ASSERT_TRUE (acknowledged (publish ("burst", 400)));
  MqttConsumer consumer (broker.port (), kPrefix);
  EXPECT_EQ (consumer.topics ().size (), 400u);
}

/* What a connection held when it went is dropped with it, and nothing is taken until the next one:
 * libmosquitto would send it at the next CONNACK, past that broker's limits. The sink's replay of
 * every state covers it. */
TEST_F (Link, BeginsEveryConnectionWithNothingOfTheLastOne)
{
  MosquittoBroker broker;
  start (config_for (broker.port ()));
  ASSERT_TRUE (connected_times (1));
  ASSERT_TRUE (acknowledged (publish ("before", 5)));
  /* Sent to a broker that reads nothing, then killed: never acknowledged. */
  broker.pause ();
  (void) publish ("sent", 30);
  broker.kill ();
  ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::LOST) == 1; }));
  EXPECT_NE (mqtt_link_state (link_).find ("lost"), std::string::npos) << mqtt_link_state (link_);
  /* Nothing is taken while no connection is up. */
  for (int i = 0; i < 3; i++) {
    const std::string topic = std::string (kPrefix) + "/queued/" + std::to_string (i);
    const std::string payload = "q";
    int mid = 0;
    std::string reason;
    EXPECT_EQ (mqtt_link_publish (link_, topic.c_str (), &payload, true, &mid, &reason), MqttPublish::GONE);
  }
  broker.start ();
  ASSERT_TRUE (connected_times (2));
  acks_.clear ();
  ASSERT_TRUE (acknowledged (publish ("after", 5)));
  /* The fresh broker has what this connection published, and nothing of the last one. */
  MqttConsumer consumer (broker.port (), kPrefix);
  std::set<std::string> topics;
  for (const auto &[topic, payload] : consumer.topics ())
    topics.insert (topic);
  std::set<std::string> expected;
  for (int i = 0; i < 5; i++)
    expected.insert (std::string (kPrefix) + "/after/" + std::to_string (i));
  EXPECT_EQ (topics, expected);
}

/* A main context that has not heard of a loss yet goes on publishing while the thread already
 * connects to the next broker: what the new client object takes before that broker's CONNACK would
 * be checked against the last broker's limits and sent after it against the new one's, where
 * libmosquitto 2.0.11 aborts on one too large. From the first broker, which takes any size, to one
 * that takes at most 183 bytes. */
TEST_F (Link, TakesNothingForTheNextConnectionBeforeItsBrokerHasAnswered)
{
  MosquittoBroker first;
  BrokerOptions options;
  options.extra_config = "max_packet_size 183\n";
  MosquittoBroker second (options);
  MqttConfig config = config_for (first.port ());
  config.url.brokers.push_back ({"127.0.0.1", second.port ()});
  start (config);
  ASSERT_TRUE (connected_times (1));
  first.kill ();
  const std::string small (8, 's');
  const std::string large (400, 'l');
  const gint64 until = g_get_monotonic_time () + scaled_ms (test_support::kWaitMs) * G_TIME_SPAN_MILLISECOND;
  for (int round = 0; count (MqttLinkNote::CONNECTED) < 2 && g_get_monotonic_time () < until; round++) {
    for (int i = 0; i < 30; i++) {
      const std::string topic =
          std::string (kPrefix) + "/flood/" + std::to_string (round % 64) + "/" + std::to_string (i);
      int mid = 0;
      std::string reason;
      (void) mqtt_link_publish (link_, topic.c_str (), i % 6 == 5 ? &large : &small, true, &mid, &reason);
    }
    mqtt_link_send (link_);
    while (g_main_context_iteration (context_, FALSE))
      ;
  }
  ASSERT_EQ (count (MqttLinkNote::CONNECTED), 2u);
  acks_.clear ();
  ASSERT_TRUE (acknowledged (publish ("after", 5)));
  /* Nothing too large reached the second broker, which would have closed the connection. */
  EXPECT_EQ (count (MqttLinkNote::LOST), 1u);
}

TEST_F (Link, SendsWhatItHeldOnceAPausedBrokerGoesOnWithoutLosingTheConnection)
{
  MosquittoBroker broker;
  start (config_for (broker.port ()));
  ASSERT_TRUE (connected_times (1));
  broker.pause ();
  const std::vector<int> mids = publish ("paused", 100);
  mqtt_link_take_acks (link_, acks_);
  EXPECT_TRUE (acks_.empty ());
  broker.resume ();
  ASSERT_TRUE (acknowledged (mids));
  EXPECT_EQ (count (MqttLinkNote::LOST), 0u);
  EXPECT_EQ (count (MqttLinkNote::CONNECTED), 1u);
}

/* A TCP server that takes connections and never answers. */
int silent_server ()
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind (fd, reinterpret_cast<struct sockaddr *> (&address), length) != 0 ||
      listen (fd, 8) != 0 || getsockname (fd, reinterpret_cast<struct sockaddr *> (&address), &length) != 0)
    throw std::runtime_error ("cannot make a silent server");
  return fd;
}

/* The stop returns true only once the thread has ended, within its bound, whatever the connection
 * is doing. */
TEST_F (Link, StopsWithinItsBoundWhateverTheConnectionIsDoing)
{
  enum class Where { CONNECTED, BROKER_PAUSED, NO_BROKER, UNANSWERED };
  for (Where where : {Where::CONNECTED, Where::BROKER_PAUSED, Where::NO_BROKER, Where::UNANSWERED}) {
    SCOPED_TRACE (static_cast<int> (where));
    messages_.clear ();
    MosquittoBroker broker;
    int silent = -1;
    int port = broker.port ();
    if (where == Where::NO_BROKER) {
      broker.kill ();
    } else if (where == Where::UNANSWERED) {
      silent = silent_server ();
      struct sockaddr_in address = {};
      socklen_t length = sizeof address;
      ASSERT_EQ (getsockname (silent, reinterpret_cast<struct sockaddr *> (&address), &length), 0);
      port = ntohs (address.sin_port);
    }
    start (config_for (port));
    if (where == Where::CONNECTED || where == Where::BROKER_PAUSED) {
      ASSERT_TRUE (connected_times (1));
      publish ("stop", 20);
    } else if (where == Where::NO_BROKER) {
      ASSERT_TRUE (run_until ([&] { return count (MqttLinkNote::FAILED) >= 1; }));
    }
    if (where == Where::BROKER_PAUSED)
      broker.pause ();
    EXPECT_TRUE (mqtt_link_stop (link_, FALSE));
    mqtt_link_free (link_);
    link_ = nullptr;
    if (where == Where::BROKER_PAUSED)
      broker.resume ();
    if (silent >= 0)
      close (silent);
  }
}

TEST_F (Link, RefusesToStartWithASettingLibmosquittoRefuses)
{
  struct Case {
    const char *what;
    std::function<void (MqttConfig &)> change;
    const char *names; /* in the error */
  };
  const Case cases[] = {
      {"a tab in the client id", [] (MqttConfig &c) { c.client_id = "a\tb"; }, "client id \"a\\tb\""},
      {"DEL in the client id", [] (MqttConfig &c) { c.client_id = "a\x7f"; }, "client id"},
      {"U+FFFF in the client id", [] (MqttConfig &c) { c.client_id = "a\xef\xbf\xbf"; }, "client id"},
      {"a user name that is not UTF-8", [] (MqttConfig &c) { c.url.user = "\xff"; }, "user name"},
      {"a TLS CA file that is not there",
       [] (MqttConfig &c) {
         c.url.tls = true;
         c.ca_file = "/nonexistent/ca.pem";
       },
       "TLS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    MqttConfig config = config_for (1883);
    c.change (config);
    g_autoptr (GError) error = nullptr;
    MqttLink *link = mqtt_link_new (config, kWill, "offline", kWindow, on_message, this, &error);
    EXPECT_EQ (link, nullptr);
    ASSERT_NE (error, nullptr);
    EXPECT_NE (strstr (error->message, c.names), nullptr) << error->message;
    EXPECT_EQ (strchr (error->message, '\n'), nullptr) << error->message;
  }
  /* A will topic that is no topic. */
  g_autoptr (GError) error = nullptr;
  EXPECT_EQ (mqtt_link_new (config_for (1883), "a/+/b", "offline", kWindow, on_message, this, &error),
             nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_NE (strstr (error->message, "will on a/+/b"), nullptr) << error->message;
}

} // namespace
