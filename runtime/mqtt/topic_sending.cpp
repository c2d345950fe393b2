/* A topic's state or clear, sent now or in its turn (the phases are topic_table.cpp's), and the
 * notices, which have no state. No payload is kept: a state that waited is asked of the producer
 * anew. */
#include "sink_state.h"
#include "topic_mapping.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* A refusal that no connection cures: said once per event until one of its messages is taken. */
void say_refused (MqttSink *sink, int id, const char *what, const char *then)
{
  if (g_hash_table_add (sink->refused, GINT_TO_POINTER (id)))
    g_warning ("%s refuses the %s of event #%d: %s%s", sink->where.c_str (), what, id, sink->refusal.c_str (),
               then);
}

void taken (MqttSink *sink, int id)
{
  if (g_hash_table_size (sink->refused) > 0)
    (void) g_hash_table_remove (sink->refused, GINT_TO_POINTER (id));
}

/* The topic's clear now. */
void put_clear (MqttSink *sink, TopicState *state)
{
  switch (publish (sink, absolute (sink, state), nullptr, true, state)) {
  case MqttPublish::TAKEN:
    topic_set_phase (&sink->topics, state, TopicPhase::IDLE);
    break;
  case MqttPublish::GONE:
    topic_set_phase (&sink->topics, state, state->owner == 0 ? TopicPhase::AWAY : TopicPhase::IDLE);
    break;
  case MqttPublish::REFUSED:
    /* No connection takes it, nor anything else on this topic. */
    g_warning ("%s refuses to clear %s: %s", sink->where.c_str (), absolute (sink, state),
               sink->refusal.c_str ());
    topic_set_phase (&sink->topics, state, TopicPhase::IDLE);
    break;
  }
}

/* The owner's state from its record, now. */
void put_state (MqttSink *sink, TopicState *state, const EventRecord *record)
{
  topic_set_phase (&sink->topics, state, TopicPhase::IDLE);
  const std::string payload = mqtt_event_payload (record);
  switch (publish (sink, absolute (sink, state), &payload, true, nullptr)) {
  case MqttPublish::TAKEN:
    taken (sink, record->id);
    break;
  case MqttPublish::GONE:
    break; /* the next connection replays every event */
  case MqttPublish::REFUSED:
    /* Its last state would stand for it: the topic is cleared until a state of it fits. */
    say_refused (sink, record->id, "state", "; its topic is cleared until a state fits");
    put_clear (sink, state);
    break;
  }
}

} // namespace

/* Sends the topic's current state now, or has it wait: record is its owner's, or NULL to ask the
 * producer for it anew. While disconnected nothing is sent, since every connection begins with the
 * whole state and the clears of the topics that went while away. */
void offer_topic (MqttSink *sink, TopicState *state, Kind kind, const EventRecord *record)
{
  if (!sink_connected (sink)) {
    topic_set_phase (&sink->topics, state, state->owner == 0 ? TopicPhase::AWAY : TopicPhase::IDLE);
    return;
  }
  if (state->phase == TopicPhase::DUE && kind == Kind::STATE)
    return; /* its latest state goes when its turn comes */
  if (!may_send (sink, kind)) {
    if (kind == Kind::CHANGE)
      fall_behind (sink);
    topic_set_phase (&sink->topics, state, TopicPhase::DUE);
    arm_wake (sink);
    return;
  }
  put_topic (sink, state, record);
}

/* The topic's turn: its clear, its owner's state from record, or asked of the producer, whose
 * record of it comes back to on_record and goes at once (granted). */
void put_topic (MqttSink *sink, TopicState *state, const EventRecord *record)
{
  if (state->owner == 0) {
    put_clear (sink, state);
  } else if (record != nullptr) {
    put_state (sink, state, record);
  } else {
    topic_set_phase (&sink->topics, state, TopicPhase::IDLE);
    sink->granted = state;
    sink->replay.one (state->owner);
    sink->granted = nullptr;
  }
}

/* The topic has no owner any more: cleared once this turn of the main loop is over, unless an event
 * takes it before. */
void clear_later (MqttSink *sink, TopicState *state)
{
  if (!sink_connected (sink))
    topic_set_phase (&sink->topics, state, TopicPhase::AWAY);
  else if (state->phase != TopicPhase::DUE)
    topic_set_phase (&sink->topics, state, TopicPhase::ENDING);
}

/* The states that waited, in turn, while little is held. */
void send_waiting (MqttSink *sink)
{
  if (!sink_publishing (sink))
    return;
  take_acks (sink);
  while (TopicState *state = topic_table_first (&sink->topics, TopicPhase::DUE)) {
    if (!may_send (sink, Kind::STATE))
      break;
    put_topic (sink, state, nullptr);
  }
  arm_wake (sink);
  if (sink->behind && caught_up (sink)) {
    g_message ("%s has caught up", sink->where.c_str ());
    sink->behind = FALSE;
    send_discovery (sink);
  }
  maybe_announce (sink);
}

/* A notice goes out now. One that comes while disconnected, or while the broker is so far behind
 * that only the latest states are sent, is lost: it has no state that a later message could carry. */
void send_notice (MqttSink *sink, int id, const std::string &topic, const std::string &payload)
{
  if (!sink_connected (sink))
    return;
  if (!may_send (sink, Kind::CHANGE)) {
    fall_behind (sink);
    return;
  }
  switch (publish (sink, topic.c_str (), &payload, false, nullptr)) {
  case MqttPublish::TAKEN:
    taken (sink, id);
    break;
  case MqttPublish::GONE:
    break;
  case MqttPublish::REFUSED:
    say_refused (sink, id, "notices", "");
    break;
  }
}
