/* The producer's records to their topics, through the filter. A property's state is retained on its
 * topic; a notice (an event without a value callback) is sent once, when it happens, and retained
 * nowhere. A topic that no event holds any more is cleared once the turn of the main loop is over,
 * unless an event took it again meanwhile: a withdrawal and a new declaration of one topic in a turn
 * (the plugin declaring everything anew) are its new state only. */
#include "sink_state.h"
#include "topic_mapping.h"

#include <cstring>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* MQTT gives a topic name a two-byte length. */
constexpr size_t kMaxTopicBytes = 65535;

void release_topic (MqttSink *sink, TopicState *state, int id)
{
  if (!topic_release (state, id))
    return;
  /* Back to the state of the event that holds it still, or cleared. */
  if (state->owner != 0)
    offer_topic (sink, state, Kind::STATE, nullptr);
  else
    clear_later (sink, state);
}

/* The event no longer holds a topic. */
void drop_topic (MqttSink *sink, int id)
{
  gpointer value = nullptr;
  if (!g_hash_table_steal_extended (sink->events, GINT_TO_POINTER (id), nullptr, &value))
    return;
  release_topic (sink, static_cast<TopicState *> (value), id);
}

void forget_event (MqttSink *sink, int id)
{
  if (sink->entities.erase (id) > 0)
    sink->discovery_changed = TRUE;
  drop_topic (sink, id);
}

/* Whether the filter chooses the event and its topic can be published; a topic that cannot is said
 * once. */
bool chosen (MqttSink *sink, const EventRecord *record, const std::string &topic)
{
  gpointer key = GINT_TO_POINTER (record->id);
  /* Its topic levels may change, and with them whether the filter chooses it. */
  if (!topic_filter_matches (sink->filter, record->topic_names, record->topic_name_spaces))
    return false;
  if (!topic.empty () && topic.size () <= kMaxTopicBytes) {
    (void) g_hash_table_remove (sink->unpublishable, key);
    return true;
  }
  /* No topic, or one the broker would refuse: a subscriber must learn from the log that an event is
   * missing. */
  if (g_hash_table_add (sink->unpublishable, key)) {
    if (topic.empty ())
      g_warning ("event #%d is not published: a level of its topic would be empty", record->id);
    else
      g_warning ("event #%d is not published: its topic has %zu bytes, more than MQTT's %zu", record->id,
                 topic.size (), kMaxTopicBytes);
  }
  return false;
}

void note_entity (MqttSink *sink, const EventRecord *record, bool moved)
{
  std::optional<DiscoveryEntity> entity = mqtt_discovery_entity (record);
  auto known = sink->entities.find (record->id);
  std::optional<DiscoveryEntity> was;
  if (known != sink->entities.end ())
    was = known->second;
  if (entity != was || moved) {
    if (entity.has_value ())
      sink->entities[record->id] = std::move (*entity);
    else
      sink->entities.erase (record->id);
    sink->discovery_changed = TRUE;
  }
}

} // namespace

void on_record (const EventRecord *record, gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  gpointer key = GINT_TO_POINTER (record->id);

  if (record->operation == EVENT_OPERATION_DELETED) {
    (void) g_hash_table_remove (sink->unpublishable, key);
    (void) g_hash_table_remove (sink->refused, key);
    forget_event (sink, record->id);
    return;
  }
  std::string topic = mqtt_event_topic (sink->prefix, record);
  if (!chosen (sink, record, topic)) {
    forget_event (sink, record->id);
    return;
  }
  if (!record->property) {
    /* Its declaration, snapshots and withdrawal are no news. */
    if (record->operation == EVENT_OPERATION_CHANGED)
      send_notice (sink, record->id, topic, mqtt_event_payload (record));
    return;
  }
  TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->events, key));
  const bool moved = state == nullptr || strcmp (relative (sink, topic), state->text ()) != 0;
  if (sink->discovery)
    note_entity (sink, record, moved);
  if (moved) {
    TopicState *old = state;
    state = topic_table_get (&sink->topics, relative (sink, topic));
    topic_hold (state, record->id);
    g_hash_table_insert (sink->events, key, state);
    if (old != nullptr)
      release_topic (sink, old, record->id);
  }
  if (state->owner != record->id)
    return;
  if (state == sink->granted)
    put_topic (sink, state, record); /* its turn came: the state was asked for */
  else
    offer_topic (sink, state, record->operation == EVENT_OPERATION_CHANGED ? Kind::CHANGE : Kind::STATE,
                 record);
}
