/* Home Assistant's discovery config, offered as the entities of the events that hold their topics
 * stand. */
#include "sink_state.h"

#include <algorithm>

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

/* What is gone for good once events are declared again: what was offered, or left by an earlier
 * run, and is not among them. One that came back is not gone. */
void note_gone (MqttSink *sink, const std::map<std::string, DiscoveryEntity> &entities)
{
  for (const auto &[topic, entity] : sink->offered)
    sink->gone.emplace (topic, entity);
  for (const std::string &id : sink->stale)
    sink->gone.emplace (mqtt_discovery_retained_topic (id, sink->prefix), mqtt_discovery_entity_by_id ());
  sink->stale.clear ();
  for (auto gone = sink->gone.begin (); gone != sink->gone.end ();)
    gone = entities.count (gone->first) > 0 ? sink->gone.erase (gone) : std::next (gone);
}

std::vector<std::string> gone_ids (MqttSink *sink)
{
  std::vector<std::string> ids;
  for (const auto &[topic, entity] : sink->gone)
    ids.push_back (mqtt_discovery_component_id (topic));
  return ids;
}

/* The messages of a config, in order; FALSE when one must wait for the broker to catch up. */
gboolean send_configs (MqttSink *sink, const std::vector<std::string> &configs)
{
  for (const std::string &config : configs)
    if (!send_message (sink, sink->device.config_topic, &config))
      return FALSE;
  return TRUE;
}

} // namespace

void read_retained_config (MqttSink *sink, const std::string &payload)
{
  /* Anyone may have written it: only ids of our own topics under the prefix are taken. */
  std::set<std::string> removed;
  sink->stale.clear ();
  for (const std::string &id : mqtt_discovery_component_ids (payload, &removed)) {
    const std::string topic = mqtt_discovery_retained_topic (id, sink->prefix);
    if (topic.empty ())
      continue;
    if (removed.count (id) > 0)
      sink->gone.emplace (topic, mqtt_discovery_entity_by_id ());
    else
      sink->stale.insert (id);
  }
}

/* The config as the entities stand. The device lives as long as its events can come back: with
 * none declared (the radar service away, the stop, a start before the service) what is gone cannot
 * be told, so the config stays as it was offered, and Home Assistant shows its entities unavailable
 * through their cleared state topics; what a connection or Home Assistant's start asks for waits
 * for the events, but the config offered is given again at once, since a broker that lost what it
 * retained would hold none (and the next run would find none to remove from). Once events are
 * declared again, those offered before (or left retained by an earlier run) that are not among them
 * are gone for good.
 *
 * Home Assistant drops a known component that a config leaves out (its newest releases) or gives by
 * its platform alone (the releases before), and only a component it saw since it started. So a
 * component that goes is left out, then given as removed; it stays so in the retained config, and
 * once Home Assistant says it started (and has read that config), the gone ones are offered in full
 * once, given as removed, and left out, which removes them there whichever release it is, and they
 * are forgotten. A birth sent while the runner was away from the broker is lost, so each connection
 * that finds gone ones (kept, or read back from the config) does the same, but keeps them: Home
 * Assistant may be down just then, and its next start removes them still. The releases before drop
 * the rest of a config at a component still busy with an earlier one (one just added or removed)
 * and queue that component's part: so the removed ones come first, and each gone one leads one
 * message. On a connection it waits for the broker to say what it retains. */
void send_discovery (MqttSink *sink)
{
  if (!sink->discovery || !sink_connected (sink) || !sink->discovery_changed || sink->behind ||
      sink->scan != 0)
    return;
  std::map<std::string, DiscoveryEntity> entities = current_entities (sink);
  if (entities.empty ()) {
    if (sink->discovery_resend && !sink->offered.empty ()) {
      const std::string config = mqtt_discovery_config (sink->device, sink->offered, gone_ids (sink));
      if (!send_message (sink, sink->device.config_topic, &config))
        return;
    }
    sink->discovery_changed = FALSE;
    return;
  }
  if (entities == sink->offered && !sink->discovery_resend && sink->stale.empty ()) {
    sink->discovery_changed = FALSE;
    return;
  }
  note_gone (sink, entities);
  const std::vector<std::string> gone = gone_ids (sink);
  const gboolean remove_there = (sink->home_assistant_started || sink->connection_began) && !gone.empty ();
  const gboolean forget = sink->home_assistant_started && !gone.empty ();
  std::vector<std::string> configs;
  if (remove_there)
    configs.push_back (mqtt_discovery_config (sink->device, entities, {}, sink->gone));
  configs.push_back (mqtt_discovery_config (sink->device, entities));
  /* Each gone one first in a message of its own: one still busy with its removal from the message
   * before stops only the message where it leads. */
  for (size_t i = 0; i < gone.size (); i++) {
    std::vector<std::string> removed = gone;
    std::rotate (removed.begin (), removed.begin () + static_cast<std::ptrdiff_t> (i), removed.end ());
    configs.push_back (mqtt_discovery_config (sink->device, entities, removed));
  }
  if (forget)
    configs.push_back (mqtt_discovery_config (sink->device, entities));
  if (!send_configs (sink, configs))
    return;
  if (forget)
    sink->gone.clear ();
  sink->home_assistant_started = sink->connection_began = FALSE;
  sink->offered = std::move (entities);
  sink->discovery_changed = FALSE;
  sink->discovery_resend = FALSE;
}
