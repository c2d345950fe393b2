/* What the sink does once a turn of the main loop is over: the clears that waited for it, the states
 * whose turn it is, then the discovery config as the turn left it, and the word to the link's thread
 * for the rest of what was published. A source of the lowest priority, which does it as the loop
 * prepares, with the event records of the turn handled. */
#include "sink_state.h"

namespace {

struct TurnSource {
  GSource source;
  MqttSink *sink;
};

gboolean turn_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  MqttSink *sink = reinterpret_cast<TurnSource *> (source)->sink;
  if (topic_table_count (&sink->topics, TopicPhase::ENDING) > 0 ||
      topic_table_count (&sink->topics, TopicPhase::DUE) > 0 || sink->behind ||
      (sink->discovery && sink->discovery_changed))
    end_turn (sink);
  send_published (sink);
  return FALSE;
}

gboolean turn_dispatch (GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs turn_source_funcs = {turn_prepare, nullptr, turn_dispatch, nullptr, nullptr, nullptr};

} // namespace

/* A topic that an event took again in this turn left ENDING with its new state. */
void end_turn (MqttSink *sink)
{
  while (TopicState *state = topic_table_first (&sink->topics, TopicPhase::ENDING))
    offer_topic (sink, state, Kind::STATE, nullptr);
  if (topic_table_count (&sink->topics, TopicPhase::DUE) > 0 || sink->behind)
    send_waiting (sink);
  send_discovery (sink);
  maybe_announce (sink);
}

GSource *turn_source_new (MqttSink *sink)
{
  GSource *source = g_source_new (&turn_source_funcs, sizeof (TurnSource));
  reinterpret_cast<TurnSource *> (source)->sink = sink;
  g_source_set_priority (source, G_MININT);
  g_source_set_static_name (source, "mqtt turn");
  return source;
}
