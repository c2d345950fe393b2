/* The stop's last messages: the clears and states that wait go first, then "offline", the last
 * word; then the sink waits a moment for the broker's acknowledgements, and says how many topics it
 * could not see cleared. */
#include "sink_state.h"

#include <string>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* What the stop waits for the broker's acknowledgements of the last states and "offline". */
constexpr guint kCloseWaitMs = 300;

gboolean on_close_deadline (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

/* A line names this many of the topics that may stay; thousands would drown it. */
constexpr guint kNamedTopics = 20;

/* The topics whose clear no connection acknowledged: how many, and the first of them by name
 * (below the prefix). */
guint uncleared (MqttSink *sink, std::string *names)
{
  guint count = 0;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, sink->topics.by_text);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    const TopicState *state = static_cast<TopicState *> (value);
    if (state->owner != 0)
      continue;
    if (++count <= kNamedTopics)
      names->append (count > 1 ? ", " : "").append (state->text ());
  }
  if (count > kNamedTopics)
    names->append (" and ").append (std::to_string (count - kNamedTopics)).append (" more");
  return count;
}

} // namespace

void drain_for_stop (MqttSink *sink)
{
  const gboolean connected = sink_connected (sink);
  set_life (sink, connected ? SinkLife::DRAINING : SinkLife::CLOSED);
  if (connected) {
    /* Draining lifts the pacing: this turn's clears and every state that waits go now, up to the
     * ids that libmosquitto has. */
    end_turn (sink);
    const std::string offline = kOffline;
    sink->said_offline =
        publish (sink, sink->status_topic.c_str (), &offline, true, nullptr) == MqttPublish::TAKEN;
    set_life (sink, SinkLife::CLOSING);
  }
  /* Nothing more is asked of the producer, nor done at the end of a turn. */
  event_producer_set_sink (sink->producer, nullptr, nullptr);
  g_source_destroy (sink->turn_source);
  g_clear_pointer (&sink->turn_source, g_source_unref);

  /* Acknowledged, or given up on after a moment. */
  gboolean late = FALSE;
  GSource *deadline = g_timeout_source_new (kCloseWaitMs);
  g_source_set_callback (deadline, on_close_deadline, &late, nullptr);
  g_source_attach (deadline, sink->context);
  while (sink->life == SinkLife::CLOSING) {
    send_published (sink);
    process_acks (sink);
    if (late || sink->held.count () == 0)
      break;
    if (mqtt_link_wake_after (sink->link, sink->held.count ()))
      g_main_context_iteration (sink->context, TRUE);
  }
  g_source_destroy (deadline);
  g_source_unref (deadline);
  set_life (sink, SinkLife::CLOSED);

  std::string names;
  const guint left = uncleared (sink, &names);
  if (left > 0 && !sink->where.empty ())
    g_warning ("%u event topics may stay retained on %s: their clears were not acknowledged before the stop: "
               "%s",
               left, sink->where.c_str (), names.c_str ());
}
