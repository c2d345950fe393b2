/* Home Assistant's discovery config, offered as the entities of the events that hold their topics
 * stand. */
#include "sink_state.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* A message of no event's topic (the discovery config) now. FALSE when the broker is so far behind
 * that it must wait until it has caught up; a config that the broker refuses is said. */
gboolean send_message (MqttSink *sink, const std::string &topic, const std::string *payload)
{
  if (!may_send (sink, Kind::CHANGE))
    return FALSE;
  if (publish (sink, topic.c_str (), payload, true, nullptr) == MqttPublish::REFUSED)
    g_warning ("%s refuses the discovery config on %s: %s", sink->where.c_str (), topic.c_str (),
               sink->refusal.c_str ());
  return TRUE;
}

/* The entities of the events that hold their topics now. */
std::map<std::string, DiscoveryEntity> current_entities (MqttSink *sink)
{
  std::map<std::string, DiscoveryEntity> entities;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, sink->topics.by_text);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    TopicState *state = static_cast<TopicState *> (value);
    if (state->owner == 0)
      continue;
    auto entity = sink->entities.find (state->owner);
    if (entity != sink->entities.end ())
      entities.emplace (absolute (sink, state), entity->second);
  }
  return entities;
}

} // namespace

/* The config as the entities stand. The device lives as long as its events can come back: with
 * none declared (the radar service away, the stop, a start before the service) the config stays as
 * it is, and Home Assistant shows its entities unavailable through their cleared state topics. Once
 * events are declared again, those offered before (or left retained by an earlier run) that are not
 * among them are gone for good: first sent as removed, then left out. On a connection it waits for
 * the broker to say what it retains. */
void send_discovery (MqttSink *sink)
{
  if (!sink->discovery || !sink_connected (sink) || !sink->discovery_changed || sink->behind ||
      sink->scan != 0)
    return;
  std::map<std::string, DiscoveryEntity> entities = current_entities (sink);
  if (entities.empty () || (entities == sink->offered && !sink->discovery_resend && sink->stale.empty ())) {
    sink->discovery_changed = FALSE;
    sink->discovery_resend = FALSE;
    return;
  }
  std::set<std::string> removed = sink->stale;
  for (const auto &[topic, entity] : sink->offered)
    removed.insert (mqtt_discovery_component_id (topic));
  for (const auto &[topic, entity] : entities)
    removed.erase (mqtt_discovery_component_id (topic));
  if (!removed.empty ()) {
    const std::string removal = mqtt_discovery_config (sink->device, entities, removed);
    if (!send_message (sink, sink->device.config_topic, &removal))
      return;
  }
  const std::string config = mqtt_discovery_config (sink->device, entities);
  if (!send_message (sink, sink->device.config_topic, &config))
    return;
  sink->offered = std::move (entities);
  sink->stale.clear ();
  sink->discovery_changed = FALSE;
  sink->discovery_resend = FALSE;
}
