/* Publishing straight to libmosquitto, which sends a window of messages at a time and keeps the
 * rest in order, and the bound on what it holds. Past the bound (a broker that has all but stopped
 * reading) only each topic's latest state waits, to go once the broker has caught up. A state whose
 * history does not matter goes only while little is held. The acknowledgements are taken from the
 * link only when they matter (the bound, what waits, the stop), and the link's thread is told of a
 * turn's first message, which so goes out at once, and of the rest at the end of the turn. */
#include "sink_state.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* A broker so far behind that libmosquitto holds this many messages gets only each topic's latest
 * state once it catches up: memory stays bounded. Short of that, every change is sent. Below the
 * 65535 message ids, so that each message held has one of its own. */
constexpr guint kMaxHeld = 65000;
/* A state whose history does not matter goes only while fewer are held; the states that wait go as
 * the broker takes what is held, from half of it. */
constexpr guint kPaceHeld = 1024;
constexpr guint kResumeHeld = kPaceHeld / 2;
/* The acknowledgements are taken at least once every so many messages, so that cleared topics are
 * forgotten before the bound. */
constexpr guint kTakeAcksEvery = 256;
/* At the stop every state and clear that waits goes at once (they are as many as the topics), while
 * an id is left for "offline". */
constexpr guint kStopHeld = 65534;

} // namespace

/* A clear (payload NULL) is confirmed gone with its acknowledgement, cleared being its topic. Only
 * while the life lets anything go. */
MqttPublish publish (MqttSink *sink, const char *topic, const std::string *payload, bool retain,
                     TopicState *cleared)
{
  if (!sink_publishing (sink))
    return MqttPublish::GONE;
  int mid = 0;
  std::string reason;
  const MqttPublish result = mqtt_link_publish (sink->link, topic, payload, retain, &mid, &reason);
  if (result == MqttPublish::REFUSED) {
    /* The caller says what it means for the event; the reason is kept for that line. */
    sink->refusal = std::move (reason);
    return result;
  }
  if (result != MqttPublish::TAKEN)
    return result;
  if (!sink->woken)
    mqtt_link_send (sink->link);
  sink->unsent = sink->woken;
  sink->woken = TRUE;
  sink->held.add (mid);
  if (cleared != nullptr) {
    cleared->clears_held++;
    g_hash_table_insert (sink->clears, GINT_TO_POINTER (mid), cleared);
  }
  if (++sink->untaken >= kTakeAcksEvery)
    take_acks (sink);
  return result;
}

/* What the broker acknowledged is no longer held; a cleared topic is confirmed gone, and forgotten
 * unless an event took it again meanwhile. An id that is not held is of a message that the sink no
 * longer waits for (of an earlier connection, or published as it went). */
void process_acks (MqttSink *sink)
{
  sink->acks.clear ();
  mqtt_link_take_acks (sink->link, sink->acks);
  sink->untaken = 0;
  for (int mid : sink->acks) {
    if (!sink->held.remove (mid) || g_hash_table_size (sink->clears) == 0)
      continue;
    gpointer value = nullptr;
    if (!g_hash_table_steal_extended (sink->clears, GINT_TO_POINTER (mid), nullptr, &value))
      continue;
    TopicState *state = static_cast<TopicState *> (value);
    state->clears_held--;
    topic_settle (&sink->topics, state);
  }
}

/* While states wait or the broker is behind, asks the link for a word once the broker has taken
 * enough of what is held (taking the acknowledgements replaces the request). With little held, what
 * waits goes at the end of the turn. */
void arm_wake (MqttSink *sink)
{
  while ((topic_table_count (&sink->topics, TopicPhase::DUE) > 0 || sink->behind) &&
         sink->held.count () > kResumeHeld) {
    if (mqtt_link_wake_after (sink->link, sink->held.count () - kResumeHeld))
      return;
    process_acks (sink); /* that many came already */
  }
}

void take_acks (MqttSink *sink)
{
  process_acks (sink);
  arm_wake (sink);
}

/* The turn is over: the link's thread goes to send the rest of what it published. */
void send_published (MqttSink *sink)
{
  if (sink->unsent)
    mqtt_link_send (sink->link);
  sink->woken = FALSE;
  sink->unsent = FALSE;
}

/* Whether a message may go now: a change while the broker keeps up, a state only while little is
 * held. */
gboolean may_send (MqttSink *sink, Kind kind)
{
  const guint limit = sink->life == SinkLife::DRAINING ? kStopHeld : kind == Kind::CHANGE ? kMaxHeld : kPaceHeld;
  if (sink->held.count () < limit)
    return TRUE;
  take_acks (sink);
  return sink->held.count () < limit;
}

void fall_behind (MqttSink *sink)
{
  if (!sink->behind)
    g_warning ("%s is %u messages behind: only the latest state of each topic is sent until it catches up",
               sink->where.c_str (), kMaxHeld);
  sink->behind = TRUE;
}

/* Caught up once nothing waits and what is held is little again. */
gboolean caught_up (MqttSink *sink)
{
  return topic_table_count (&sink->topics, TopicPhase::DUE) == 0 && sink->held.count () < kPaceHeld;
}
