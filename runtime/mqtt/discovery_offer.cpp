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

/* The config as the entities stand: components that went are first sent as removed, then left out;
 * with none left the config is cleared. On a connection it waits for the broker to say what it
 * retains: the config an earlier run left may offer components that this run has no more. */
void send_discovery (MqttSink *sink)
{
  if (!sink->discovery || !sink_connected (sink) || !sink->discovery_changed || sink->behind ||
      sink->scan != 0)
    return;
  std::map<std::string, DiscoveryEntity> entities = current_entities (sink);
  if (entities == sink->offered && !sink->discovery_resend && sink->stale.empty ()) {
    sink->discovery_changed = FALSE;
    return;
  }
  std::set<std::string> removed = sink->stale;
  for (const auto &[topic, entity] : sink->offered)
    removed.insert (mqtt_discovery_component_id (topic));
  for (const auto &[topic, entity] : entities)
    removed.erase (mqtt_discovery_component_id (topic));
  if (entities.empty ()) {
    /* A connection clears it also when nothing was offered: an earlier run may have left one. */
    if (sink->offered_any || sink->discovery_resend) {
      if (!send_message (sink, sink->device.config_topic, nullptr))
        return;
    }
    sink->offered_any = FALSE;
  } else {
    if (!removed.empty ()) {
      const std::string removal = mqtt_discovery_config (sink->device, entities, removed);
      if (!send_message (sink, sink->device.config_topic, &removal))
        return;
    }
    const std::string config = mqtt_discovery_config (sink->device, entities);
    if (!send_message (sink, sink->device.config_topic, &config))
      return;
    sink->offered_any = TRUE;
  }
  sink->offered = std::move (entities);
  sink->stale.clear ();
  sink->discovery_changed = FALSE;
  sink->discovery_resend = FALSE;
}
