/* The sink's life (sink_state.h has its transitions): a connection's start with the scan of what the
 * broker retains, what the link says, and "online" once all of the state is out. */
#include "sink_state.h"

#include <vector>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

gboolean may_become (SinkLife from, SinkLife to)
{
  switch (to) {
  case SinkLife::CONNECTING:
    return from == SinkLife::REPLAYING || from == SinkLife::ONLINE;
  case SinkLife::REPLAYING:
    return from == SinkLife::CONNECTING;
  case SinkLife::ONLINE:
    return from == SinkLife::REPLAYING;
  case SinkLife::DRAINING:
    return from == SinkLife::REPLAYING || from == SinkLife::ONLINE;
  case SinkLife::CLOSING:
    return from == SinkLife::DRAINING;
  case SinkLife::CLOSED:
    return from != SinkLife::CLOSED;
  }
  return FALSE;
}

/* The topics of no event, all of them in every phase: a list, since clearing changes the table. */
std::vector<TopicState *> topics_without_owner (MqttSink *sink)
{
  std::vector<TopicState *> states;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, sink->topics.by_text);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (static_cast<TopicState *> (value)->owner == 0)
      states.push_back (static_cast<TopicState *> (value));
  return states;
}

/* What waited goes to the next connection, which begins with the whole state: the topics of an
 * owner are replayed, the others cleared. */
void end_connection (MqttSink *sink)
{
  while (TopicState *state = topic_table_first (&sink->topics, TopicPhase::DUE))
    topic_set_phase (&sink->topics, state, state->owner == 0 ? TopicPhase::AWAY : TopicPhase::IDLE);
  while (TopicState *state = topic_table_first (&sink->topics, TopicPhase::ENDING))
    topic_set_phase (&sink->topics, state, TopicPhase::AWAY);
}

/* A new connection: first the state of every declared event (replayed by the caller's function, so
 * asked anew), the topics cleared that went while away or whose clear this connection has not
 * confirmed, anything retained under the prefix that no event holds (left by an earlier run) and
 * the discovery config; "online" follows once the broker has told what it retains and all of it is
 * sent. */
void begin_connection (MqttSink *sink, const std::string &broker)
{
  sink->where = broker;
  set_life (sink, SinkLife::REPLAYING);
  /* A connection carries nothing of the last one (the link begins each with a new client object):
   * what was held is gone, and every topic of no owner is cleared anew below. */
  sink->held.clear ();
  g_hash_table_remove_all (sink->clears);
  std::vector<TopicState *> cleared = topics_without_owner (sink);
  for (TopicState *state : cleared)
    topic_set_phase (&sink->topics, state, TopicPhase::AWAY); /* kept while its clear is reset */
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, sink->topics.by_text);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    static_cast<TopicState *> (value)->clears_held = 0;
  sink->behind = FALSE;

  /* What is retained arrives before the states that follow. */
  sink->scan = mqtt_link_ask_retained (sink->link, sink->prefix + "/#");
  if (sink->discovery) {
    /* Answered after the prefix's: the scan is over with it. */
    if (int config_scan = mqtt_link_ask_retained (sink->link, sink->device.config_topic))
      sink->scan = config_scan;
    mqtt_link_listen (sink->link, MQTT_DISCOVERY_BIRTH_TOPIC);
    sink->discovery_changed = TRUE;
    sink->discovery_resend = TRUE;
    sink->connection_began = TRUE;
  }
  sink->replay.all ();
  /* One that an event took again in the replay went with its state. */
  for (TopicState *state : cleared)
    if (state->phase == TopicPhase::AWAY)
      offer_topic (sink, state, Kind::STATE, nullptr);
}

void on_retained (MqttSink *sink, const MqttLinkMessage &message)
{
  if (!sink_publishing (sink))
    return; /* the stop's last word is said */
  if (sink->discovery && message.text == sink->device.config_topic) {
    read_retained_config (sink, message.payload);
    return;
  }
  /* What the scan gives is under the prefix; the status is no event's. */
  const char *text = relative (sink, message.text);
  if (message.text == sink->status_topic || text == nullptr ||
      topic_table_lookup (&sink->topics, text) != nullptr)
    return;
  /* Left by an earlier run: nothing of ours holds it. */
  clear_later (sink, topic_table_get (&sink->topics, text));
}

} // namespace

void set_life (MqttSink *sink, SinkLife life)
{
  if (!may_become (sink->life, life))
    return;
  sink->life = life;
}

/* "online" once the connection's state is all out: what an earlier run left under the prefix
 * cleared, every state and the discovery config sent. */
void maybe_announce (MqttSink *sink)
{
  if (sink->life != SinkLife::REPLAYING || sink->scan != 0 ||
      topic_table_count (&sink->topics, TopicPhase::ENDING) > 0 ||
      topic_table_count (&sink->topics, TopicPhase::DUE) > 0 ||
      topic_table_count (&sink->topics, TopicPhase::AWAY) > 0 || (sink->discovery && sink->discovery_changed))
    return;
  const std::string online = kOnline;
  /* Gone: the next connection announces again. */
  (void) publish (sink, sink->status_topic.c_str (), &online, true, nullptr);
  set_life (sink, SinkLife::ONLINE);
}

void sink_handle (const MqttLinkMessage &message, gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  switch (message.note) {
  case MqttLinkNote::CONNECTED:
    /* A connection that replaces one whose loss was not told ends it all the same. */
    if (sink->life == SinkLife::REPLAYING || sink->life == SinkLife::ONLINE) {
      set_life (sink, SinkLife::CONNECTING);
      end_connection (sink);
    }
    if (sink->life == SinkLife::CONNECTING)
      begin_connection (sink, message.broker);
    break;
  case MqttLinkNote::REFUSED:
  case MqttLinkNote::FAILED:
  case MqttLinkNote::LOST:
    if (sink->life == SinkLife::DRAINING || sink->life == SinkLife::CLOSING) {
      set_life (sink, SinkLife::CLOSED);
    } else if (sink_connected (sink)) {
      set_life (sink, SinkLife::CONNECTING);
      end_connection (sink);
    }
    break;
  case MqttLinkNote::ACKED:
    send_waiting (sink);
    break;
  case MqttLinkNote::RETAINED:
    on_retained (sink, message);
    break;
  case MqttLinkNote::SCANNED:
    if (message.mid == sink->scan) {
      sink->scan = 0;
      send_discovery (sink);
      maybe_announce (sink);
    }
    break;
  case MqttLinkNote::MESSAGE:
    /* Home Assistant (re)started: it knows only what is retained, and asks for the rest. */
    if (sink->discovery && message.text == MQTT_DISCOVERY_BIRTH_TOPIC && !message.retained &&
        message.payload == MQTT_DISCOVERY_BIRTH_ONLINE) {
      sink->discovery_changed = TRUE;
      sink->discovery_resend = TRUE;
      sink->home_assistant_started = TRUE;
    }
    break;
  }
}

const char *relative (MqttSink *sink, const std::string &topic)
{
  return topic.compare (0, sink->prefix.size (), sink->prefix) == 0 ? topic.c_str () + sink->prefix.size ()
                                                                    : nullptr;
}

const char *absolute (MqttSink *sink, const TopicState *state)
{
  sink->topic.assign (sink->prefix).append (state->text ());
  return sink->topic.c_str ();
}
