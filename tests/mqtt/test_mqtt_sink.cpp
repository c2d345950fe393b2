/* The MQTT sink alone, through the fake link: a real event producer drives it, and the fake's model
 * broker says what a subscriber would be left with after connections, losses, restarts of the
 * broker, refusals and the stop. */
#include "fake_mqtt_link.h"
#include "mqtt_sink.h"
#include "sink_state.h"
#include "topic_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char kPrefix[] = "site/radar";
constexpr const char kStatus[] = "site/radar/status";

/* The warnings of the sink, kept while a test runs; the rest goes to the usual writer. */
std::vector<std::string> *warnings = nullptr;

GLogWriterOutput keep_warnings (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if (warnings != nullptr && (level & G_LOG_LEVEL_WARNING) != 0) {
    for (gsize i = 0; i < n_fields; i++)
      if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
        warnings->emplace_back (static_cast<const char *> (fields[i].value));
    return G_LOG_WRITER_HANDLED;
  }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

struct Failure {
  int channel;
  int disruption;
};

gboolean answer_disruption (EventValueRequest *request, gpointer data)
{
  return event_set_value (request, "disruption", &static_cast<Failure *> (data)->disruption);
}

/* What the broker should retain: each declared event's state as the producer has it now. */
void collect_state (const EventRecord *record, gpointer data)
{
  auto *state = static_cast<std::map<std::string, std::string> *> (data);
  (*state)[mqtt_event_topic (kPrefix, record)] = mqtt_event_payload (record);
}

class MqttSinkTest : public testing::Test {
protected:
  void SetUp () override
  {
    static bool writer_set = false;
    if (!writer_set)
      g_log_set_writer_func (keep_warnings, nullptr, nullptr);
    writer_set = true;
    warned_.clear ();
    ids_.clear ();
    warnings = &warned_;
    producer_ = event_producer_new (nullptr, EVENT_FORMAT_JSON);
    ASSERT_NO_FATAL_FAILURE (make_sink (""));
  }

  /* The sink, with Home Assistant's discovery under discovery_prefix unless empty. */
  void make_sink (const std::string &discovery_prefix)
  {
    MqttConfig config;
    config.url.prefix = kPrefix;
    config.url.brokers.push_back ({"fake", 1883});
    config.discovery_prefix = discovery_prefix;
    sink_ = mqtt_sink_new (config, producer_,
                           {[this] { event_producer_replay_to_sink (producer_); },
                            [this] (int id) { (void) event_producer_replay_event_to_sink (producer_, id); }},
                           nullptr);
    ASSERT_NE (sink_, nullptr);
    link_ = FakeLink::current ();
  }

  void TearDown () override
  {
    if (sink_ != nullptr)
      link_->set_pace (1000); /* the stop does not wait for the deadline */
    stop ();
    event_producer_free (producer_);
    failures_.clear ();
    warnings = nullptr;
  }

  void stop ()
  {
    if (sink_ != nullptr)
      mqtt_sink_free (sink_);
    sink_ = nullptr;
  }

  /* The failure event of a channel of its own, so a topic of its own; without a value callback a
   * notice. */
  int declare (int channel, int disruption = 1, bool property = true)
  {
    failures_.push_back (std::make_unique<Failure> (Failure{channel, disruption}));
    Failure *failure = failures_.back ().get ();
    int reason = 3;
    EventDeclaration *d = event_declaration_new (0);
    event_declaration_add_key_value (d, "channel", &channel, EVENT_VALUE_INT);
    event_declaration_add_key_value (d, "reason", &reason, EVENT_VALUE_INT);
    event_declaration_add_key (d, "disruption", EVENT_VALUE_BOOL);
    event_declaration_add_key_value (d, "topic0", "Device", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic1", "RadarFailure", EVENT_VALUE_STRING);
    event_declaration_add_key_tag (d, "channel", "onvif-source");
    event_declaration_add_key_tag (d, "reason", "onvif-data");
    event_declaration_add_key_tag (d, "disruption", "onvif-data");
    if (property)
      event_declaration_set_property (d, "disruption", answer_disruption, failure);
    const int id = event_producer_declare (producer_, d);
    event_declaration_free (d);
    ids_[channel] = id;
    return id;
  }

  void change (int channel, int disruption)
  {
    const int id = ids_.at (channel);
    for (auto &failure : failures_)
      if (failure->channel == channel)
        failure->disruption = disruption;
    GList *values = g_list_append (g_list_append (nullptr, (gpointer) "disruption"), &disruption);
    ASSERT_TRUE (event_producer_update (producer_, id, values, nullptr));
    g_list_free (values);
  }

  void withdraw (int channel)
  {
    ASSERT_TRUE (event_producer_withdraw (producer_, ids_.at (channel)));
    ids_.erase (channel);
  }

  /* The declared events' states, and the status. */
  std::map<std::string, std::string> expected (const char *status)
  {
    std::map<std::string, std::string> state;
    event_producer_set_sink (producer_, collect_state, &state);
    event_producer_replay_to_sink (producer_);
    event_producer_set_sink (producer_, on_record, sink_);
    state[kStatus] = status;
    return state;
  }

  /* The main loop's turns until nothing waits: the end of the turn, the notes of the fake. */
  void settle () { link_->settle (); }

  /* Everything held reaches the broker, and what that sets off too. */
  void deliver_all ()
  {
    settle ();
    link_->deliver ();
    settle ();
  }

  void connect ()
  {
    link_->connect ();
    deliver_all ();
  }

  /* What the sink published on the connection from its first message on, as topics and payloads. */
  static std::string describe (const FakePublish &message)
  {
    return message.topic + "=" + (message.payload ? *message.payload : "(clear)");
  }

  /* Nothing after "offline". */
  void expect_offline_last ()
  {
    const auto &published = link_->published ();
    ASSERT_FALSE (published.empty ());
    for (size_t i = 0; i < published.size (); i++)
      if (published[i].topic == kStatus && published[i].payload == std::string ("offline")) {
        EXPECT_EQ (i + 1, published.size ()) << "after offline: " << describe (published[i + 1]);
        return;
      }
    ADD_FAILURE () << "no offline";
  }

  /* On the last connection, where nothing happened but the replay, every state before "online". */
  void expect_states_before_online ()
  {
    const auto &published = link_->published ();
    const int last = link_->connections ();
    bool online = false;
    for (const FakePublish &message : published) {
      if (message.connection != last || message.mid == 0)
        continue;
      if (message.topic == kStatus)
        online = online || message.payload == std::string ("online");
      else
        EXPECT_FALSE (online) << "after online: " << describe (message);
    }
  }

  /* A sink with discovery instead, its events on channels 1 to channels, connected. */
  void connect_with_discovery (int channels)
  {
    stop ();
    ASSERT_NO_FATAL_FAILURE (make_sink ("homeassistant"));
    for (int channel = 1; channel <= channels; channel++)
      declare (channel);
    connect ();
  }

  /* Home Assistant's config topic of the sink's device. */
  static std::string config_topic ()
  {
    return "homeassistant/device/corvane-" + mqtt_discovery_id (kPrefix) + "/config";
  }

  /* The component of the one state topic that go () takes away, as it begins in a config. */
  std::string component_of_gone (const std::function<void ()> &go)
  {
    std::map<std::string, std::string> before = expected ("online");
    go ();
    for (const auto &[topic, payload] : expected ("online"))
      before.erase (topic);
    EXPECT_EQ (before.size (), 1u);
    return "\"" + mqtt_discovery_component_id (before.begin ()->first) + "\":{";
  }

  /* The configs that the link took from the published message from on. */
  std::vector<std::string> configs_since (size_t from) const
  {
    std::vector<std::string> configs;
    const auto &published = link_->published ();
    for (size_t i = from; i < published.size (); i++)
      if (published[i].topic == config_topic () && published[i].payload && published[i].mid != 0)
        configs.push_back (*published[i].payload);
    return configs;
  }

  std::vector<std::string> warned_;
  std::vector<std::unique_ptr<Failure>> failures_;
  std::map<int, int> ids_; /* by channel */
  EventProducer *producer_ = nullptr;
  MqttSink *sink_ = nullptr;
  FakeLink *link_ = nullptr;
};

/* One step of a plan: what happens to the connection, the broker or the events. */
struct Step {
  enum What {
    CONNECT,
    LOSE,
    LOSE_QUIETLY,
    RESTART_BROKER,
    DELIVER,
    DELIVER_SOME,
    FLOOD,
    CHANGE,
    WITHDRAW,
    DECLARE
  } what;
  int channel = 0;
  int value = 0;
};

struct Plan {
  const char *name;
  std::vector<Step> steps;
};

/* Four events on channels 1 to 4, connected and all delivered, then the plan; after it a connection
 * whose messages all arrive must leave the broker with exactly the declared events and online. */
TEST_F (MqttSinkTest, AfterAnyPlanTheBrokerRetainsExactlyTheDeclaredEvents)
{
  using S = Step;
  const Plan plans[] = {
      {"changes while away", {{S::LOSE}, {S::CHANGE, 1, 0}, {S::CHANGE, 2, 0}}},
      {"withdrawn while away", {{S::LOSE}, {S::WITHDRAW, 1}}},
      {"withdrawn while away, states held",
       {{S::CHANGE, 1, 0}, {S::CHANGE, 1, 1}, {S::LOSE}, {S::WITHDRAW, 1}}},
      {"withdrawn while the broker paused, then a fresh broker",
       {{S::FLOOD, 1}, {S::WITHDRAW, 1}, {S::LOSE}, {S::RESTART_BROKER}}},
      {"withdrawn while away after a flood, then a fresh broker",
       {{S::FLOOD, 1}, {S::CHANGE, 1, 1}, {S::LOSE}, {S::WITHDRAW, 1}, {S::RESTART_BROKER}}},
      {"withdrawn while away, a state held, a fresh broker",
       {{S::CHANGE, 2, 0}, {S::LOSE}, {S::RESTART_BROKER}, {S::WITHDRAW, 2}}},
      {"withdrawn while the broker paused, the same broker", {{S::FLOOD, 2}, {S::WITHDRAW, 2}, {S::LOSE}}},
      {"what was held is gone with its connection, withdrawn while away",
       {{S::FLOOD, 1}, {S::LOSE}, {S::WITHDRAW, 1}, {S::RESTART_BROKER}, {S::CONNECT}, {S::LOSE}}},
      {"part of what was held arrived",
       {{S::FLOOD, 1}, {S::WITHDRAW, 1}, {S::DELIVER_SOME, 0, 30}, {S::LOSE}}},
      {"a clear gone under the sink", {{S::LOSE_QUIETLY}, {S::WITHDRAW, 3}, {S::LOSE}}},
      {"a clear gone under the sink, a state held, a fresh broker",
       {{S::CHANGE, 3, 0}, {S::LOSE_QUIETLY}, {S::WITHDRAW, 3}, {S::LOSE}, {S::RESTART_BROKER}}},
      {"a change gone under the sink", {{S::LOSE_QUIETLY}, {S::CHANGE, 4, 0}, {S::LOSE}}},
      {"withdrawn and declared again while away", {{S::LOSE}, {S::WITHDRAW, 2}, {S::DECLARE, 2, 0}}},
      {"two losses, a withdrawal in each",
       {{S::FLOOD, 1},
        {S::WITHDRAW, 1},
        {S::LOSE},
        {S::CONNECT},
        {S::WITHDRAW, 2},
        {S::LOSE},
        {S::RESTART_BROKER}}},
      {"connected anew, to a fresh broker, without a loss told",
       {{S::CHANGE, 1, 0}, {S::LOSE_QUIETLY}, {S::RESTART_BROKER}, {S::CONNECT}, {S::WITHDRAW, 2}}},
      {"lost while the scan is asked", {{S::LOSE}, {S::CONNECT}, {S::LOSE}, {S::WITHDRAW, 4}}},
  };
  for (const Plan &plan : plans) {
    SCOPED_TRACE (plan.name);
    TearDown ();
    SetUp ();
    for (int channel = 1; channel <= 4; channel++)
      declare (channel);
    connect ();
    ASSERT_EQ (link_->broker ().retained, expected ("online"));
    for (const Step &step : plan.steps) {
      switch (step.what) {
      case S::CONNECT:
        link_->connect ();
        break;
      case S::LOSE:
        link_->lose ();
        break;
      case S::LOSE_QUIETLY:
        link_->lose_quietly ();
        break;
      case S::RESTART_BROKER:
        link_->restart_broker ();
        break;
      case S::DELIVER:
        link_->deliver ();
        break;
      case S::DELIVER_SOME:
        link_->deliver (step.value);
        break;
      case S::FLOOD:
        /* The broker has paused: the changes are held. */
        for (int i = 0; i < 100; i++)
          change (step.channel, i % 2);
        break;
      case S::CHANGE:
        change (step.channel, step.value);
        break;
      case S::WITHDRAW:
        withdraw (step.channel);
        break;
      case S::DECLARE:
        declare (step.channel, step.value);
        break;
      }
      settle ();
    }
    connect ();
    deliver_all ();
    EXPECT_EQ (link_->broker ().retained, expected ("online"));
    expect_states_before_online ();
  }
}

/* "online" still held when the broker went: a fresh broker on the next connection must not hear it
 * before it has the states. */
TEST_F (MqttSinkTest, AnOnlineHeldFromTheLastConnectionDoesNotComeBeforeTheStates)
{
  for (int channel = 1; channel <= 4; channel++)
    declare (channel);
  link_->connect ();
  settle ();
  /* The broker took the states, then went before it took "online". */
  ASSERT_GT (link_->held (), 1u);
  link_->deliver (link_->held () - 1);
  settle ();
  ASSERT_EQ (link_->held (), 1u);
  link_->lose ();
  settle ();
  link_->restart_broker ();
  link_->connect ();
  settle ();
  link_->deliver ();
  settle ();
  EXPECT_EQ (link_->broker ().retained, expected ("online"));
  bool online = false;
  for (const FakePublish &message : link_->broker ().arrived) {
    if (message.topic == kStatus) {
      online = online || message.payload == std::string ("online");
    } else if (message.payload.has_value ()) {
      EXPECT_FALSE (online) << "a fresh broker hears online before " << describe (message);
    }
  }
}

/* A stop right after a connection whose states still wait (more than the pacing lets go at once):
 * "offline" is the last word, and the broker is left with it. */
TEST_F (MqttSinkTest, AStopWhileTheStatesOfAConnectionWaitEndsWithOffline)
{
  for (int channel = 1; channel <= 1500; channel++)
    declare (channel);
  link_->connect ();
  settle ();
  ASSERT_GT (link_->held (), 0u);
  link_->set_pace (200);
  stop ();
  expect_offline_last ();
  EXPECT_EQ (link_->broker ().retained.at (kStatus), "offline");
}

/* A stop while the link has a connection whose CONNECTED the main loop has not taken: the link takes
 * nothing for it, so "offline" cannot go, and the broker must publish it as the will. Nothing is held
 * when the connection before was lost before its replay could go; a clean goodbye would leave the
 * broker with the "online" it kept from earlier (as one restarted with its retained messages does). */
TEST_F (MqttSinkTest, AStopBeforeTheNextConnectionIsHeardOfLeavesOfflineToTheWill)
{
  declare (1);
  connect ();
  ASSERT_EQ (link_->broker ().retained.at (kStatus), "online");
  link_->lose ();
  link_->connect ();
  link_->lose ();
  settle ();
  link_->connect ();
  stop ();
  EXPECT_TRUE (link_->stopped_with_will ());
}

/* A stop in the middle of a flood, every event withdrawn first as the runner does: the clears go
 * before "offline"; a broker that takes them is left with nothing but it, and one that does not
 * read any more is named in one line with how many topics may stay. */
TEST_F (MqttSinkTest, AStopInAFloodClearsBeforeOfflineOrSaysWhatStays)
{
  struct Case {
    size_t pace;
    bool cleared;
  };
  /* A broker that takes everything at once, one that takes a message at a time (a receive maximum
   * of 1), and one that takes nothing. */
  for (const Case &c : {Case{500, true}, Case{1, false}, Case{0, false}}) {
    SCOPED_TRACE (c.pace);
    TearDown ();
    SetUp ();
    for (int channel = 1; channel <= 20; channel++)
      declare (channel);
    connect ();
    for (int i = 0; i < 1100; i++)
      change (1 + i % 20, i % 2);
    settle ();
    for (int channel = 1; channel <= 20; channel++)
      withdraw (channel);
    link_->set_pace (c.pace);
    stop ();
    expect_offline_last ();
    size_t clears = 0;
    for (const FakePublish &message : link_->published ())
      clears += !message.payload.has_value () && message.mid != 0;
    EXPECT_EQ (clears, 20u) << "each withdrawn topic cleared once, before offline";
    /* "offline" is held back with the clears unless the broker took everything. */
    EXPECT_EQ (link_->stopped_with_will (), !c.cleared);
    if (c.cleared) {
      EXPECT_EQ (link_->broker ().retained, (std::map<std::string, std::string>{{kStatus, "offline"}}));
      EXPECT_TRUE (warned_.empty ()) << warned_.front ();
    } else {
      ASSERT_EQ (warned_.size (), 1u);
      EXPECT_NE (warned_[0].find ("20 event topics"), std::string::npos) << warned_[0];
      EXPECT_NE (warned_[0].find ("fake:1883"), std::string::npos) << warned_[0];
      /* Each by its topic below the prefix: channel N's own level is &N. */
      for (int channel = 1; channel <= 20; channel++)
        EXPECT_NE (warned_[0].find ("/&" + std::to_string (channel) + "/"), std::string::npos)
            << "channel " << channel << " not named: " << warned_[0];
    }
  }
}

/* The broker's maximum packet size takes "true" but not the longer "false": the refused state is
 * one line for the event, whatever its changes, the topic does not keep the older state, and the
 * next state that fits goes. */
TEST_F (MqttSinkTest, AStateTheBrokerRefusesIsOneLineAClearedTopicAndComesBackWhenItFits)
{
  declare (1);
  declare (2);
  connect ();
  const auto before = expected ("online");
  const std::string topic = before.begin ()->first;
  link_->refuse_larger_than (topic.size () + before.begin ()->second.size ());
  /* Refused, refused again, taken, refused: two lines. */
  for (int value : {0, 0, 1, 0}) {
    change (1, value);
    deliver_all ();
    if (value == 0)
      EXPECT_EQ (link_->broker ().retained.count (topic), 0u) << "no stale state";
    else
      EXPECT_EQ (link_->broker ().retained, expected ("online"));
  }
  ASSERT_EQ (warned_.size (), 2u) << "one line each time the event goes from taken to refused";
  EXPECT_NE (warned_[0].find ("event #" + std::to_string (ids_.at (1))), std::string::npos) << warned_[0];
  EXPECT_NE (warned_[0].find ("fake:1883"), std::string::npos) << warned_[0];
  EXPECT_NE (warned_[0].find ("maximum packet size"), std::string::npos) << warned_[0];

  /* A new connection replays it: still refused, still cleared, said no more. */
  link_->lose ();
  connect ();
  EXPECT_EQ (link_->broker ().retained.count (topic), 0u);
  EXPECT_EQ (link_->broker ().retained.at (kStatus), "online");
  EXPECT_EQ (warned_.size (), 2u);
}

/* A notice is retained nowhere: refused, it is one line for the event, and the next one that fits
 * goes. */
TEST_F (MqttSinkTest, ANoticeTheBrokerRefusesIsOneLine)
{
  declare (9, 1, false);
  connect ();
  link_->refuse_larger_than (10);
  for (int value : {0, 1, 0})
    change (9, value);
  deliver_all ();
  ASSERT_EQ (warned_.size (), 1u);
  EXPECT_NE (warned_[0].find ("notices of event #" + std::to_string (ids_.at (9))), std::string::npos)
      << warned_[0];
  link_->refuse_larger_than (SIZE_MAX);
  change (9, 1);
  deliver_all ();
  EXPECT_FALSE (link_->broker ().arrived.back ().retain);
  EXPECT_NE (link_->broker ().arrived.back ().payload->find ("\"disruption\":\"true\""), std::string::npos);
  EXPECT_EQ (warned_.size (), 1u);
}

/* Home Assistant up to its 2025 releases stops reading a device config at the first component still
 * busy with the message before (one it just removed) and queues only that one's part: a component
 * removed right after another must lead a message of its own, or its removal is lost there. */
TEST_F (MqttSinkTest, EachGoneComponentLeadsADiscoveryMessageOfItsOwn)
{
  ASSERT_NO_FATAL_FAILURE (connect_with_discovery (4));
  /* The first component of each config sent from here on. */
  auto leaders = [&] (size_t from) {
    std::vector<std::string> first;
    for (const std::string &text : configs_since (from)) {
      const size_t at = text.find ("\"components\":{");
      first.push_back (
          at == std::string::npos ? "" : text.substr (at + 14, text.find (':', at + 14) + 2 - at - 14));
    }
    return first;
  };
  size_t from = link_->published ().size ();
  const std::string first = component_of_gone ([&] { withdraw (1); });
  deliver_all ();
  std::vector<std::string> now = leaders (from);
  EXPECT_EQ (std::count (now.begin (), now.end (), first), 1) << "the first one gone leads one message";
  from = link_->published ().size ();
  const std::string second = component_of_gone ([&] { withdraw (2); });
  deliver_all ();
  now = leaders (from);
  for (const std::string &gone : {first, second})
    EXPECT_EQ (std::count (now.begin (), now.end (), gone), 1) << gone << " leads one message";
  ASSERT_EQ (link_->broker ().retained.count (config_topic ()), 1u);
  const std::string &retained = link_->broker ().retained.at (config_topic ());
  for (const std::string &gone : {first, second})
    EXPECT_NE (retained.find (gone + "\"platform\":\"binary_sensor\"}"), std::string::npos)
        << "given as removed in what stays: " << retained;
}

/* Home Assistant's birth is not retained: one sent while the sink was away from the broker is
 * lost. So each connection that finds a component gone for good has Home Assistant remove it once
 * more (offered in full, then given as removed) and keeps it given as removed, for one that is down
 * just then; its birth has it removed and forgotten. */
TEST_F (MqttSinkTest, EachConnectionHasHomeAssistantRemoveWhatWentUntilItsBirth)
{
  ASSERT_NO_FATAL_FAILURE (connect_with_discovery (3));
  const std::string gone = component_of_gone ([&] { withdraw (2); });
  const std::string offered = gone + "\"platform\":\"binary_sensor\",";
  const std::string removed = gone + "\"platform\":\"binary_sensor\"}";
  /* Offered in full how many times, and given as removed after the last of them. */
  auto offers_then_removal = [&] (const std::vector<std::string> &configs) {
    size_t offers = 0;
    bool removal_after = false;
    for (const std::string &config : configs) {
      if (config.find (offered) != std::string::npos) {
        offers++;
        removal_after = false;
      }
      removal_after = removal_after || config.find (removed) != std::string::npos;
    }
    return std::make_pair (offers, removal_after);
  };
  auto retained_config = [&] {
    auto config = link_->broker ().retained.find (config_topic ());
    return config == link_->broker ().retained.end () ? std::string () : config->second;
  };

  size_t from = link_->published ().size ();
  deliver_all ();
  EXPECT_EQ (offers_then_removal (configs_since (from)).first, 0u) << "within a connection: given as removed";
  EXPECT_NE (retained_config ().find (removed), std::string::npos) << retained_config ();

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE (round);
    link_->lose ();
    settle ();
    from = link_->published ().size ();
    connect ();
    EXPECT_EQ (offers_then_removal (configs_since (from)), std::make_pair (size_t (1), true));
    EXPECT_NE (retained_config ().find (removed), std::string::npos) << "kept: " << retained_config ();
    EXPECT_EQ (link_->broker ().retained.at (kStatus), "online");
  }

  from = link_->published ().size ();
  link_->hear (MQTT_DISCOVERY_BIRTH_TOPIC, MQTT_DISCOVERY_BIRTH_ONLINE);
  deliver_all ();
  EXPECT_EQ (offers_then_removal (configs_since (from)), std::make_pair (size_t (1), true));
  EXPECT_EQ (retained_config ().find (gone), std::string::npos) << "forgotten: " << retained_config ();

  link_->lose ();
  settle ();
  from = link_->published ().size ();
  connect ();
  EXPECT_EQ (offers_then_removal (configs_since (from)).first, 0u) << "nothing is left to remove";
  EXPECT_EQ (link_->broker ().retained.at (kStatus), "online");
}

} // namespace
