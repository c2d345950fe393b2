/* The MQTT event sink. All of its state lives on the main context, where the link hands over what
 * the broker says. Records are published in the order they come, at most a window of them
 * unacknowledged and the rest in order in a backlog, so the order of every event's states is kept.
 * A topic that no event holds any more is cleared once the turn of the main loop is over, unless an
 * event took it again meanwhile: a withdrawal and a new declaration of one topic in a turn (the
 * plugin declaring everything anew) are its new state only. A property's state is retained on its
 * topic; a notice (an event without a value callback) is sent once, when it happens, and retained
 * nowhere. */
#include "mqtt_sink.h"
#include "discovery.h"
#include "mqtt_link.h"
#include "topic_mapping.h"

#include <deque>
#include <optional>
#include <vector>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

constexpr const char kOnline[] = "online";
constexpr const char kOffline[] = "offline";
/* MQTT gives a topic name a two-byte length. */
constexpr size_t kMaxTopicBytes = 65535;
/* At most this many messages are in libmosquitto at once (it searches its queue on every
 * acknowledgement); the next ones wait in order in the backlog. */
constexpr guint kWindow = 256;
/* A broker so far behind that the backlog is full (it has all but stopped reading) gets only each
 * topic's latest state once it catches up: memory stays bounded. Short of that, every change is
 * sent. */
constexpr size_t kMaxBacklog = 65536;
/* What the stop waits for the broker's acknowledgements of the last states and "offline". */
constexpr gint64 kCloseWaitUs = 300 * G_TIME_SPAN_MILLISECOND;

/* Every declared event by id: where its state stands and what it is. A notice holds no topic. */
struct EventState {
  std::string topic;
  std::string payload;
  bool unpublishable = false;            /* its topic is too long for MQTT; said once */
  std::optional<DiscoveryEntity> entity; /* with discovery: its binary sensor, if it has one */
};

/* Every topic that the runner holds or still has to clear. Two events with one topic (the same
 * declaration twice) share it: the later one's state stands until it goes. */
struct TopicState {
  GArray *owners; /* int ids, in declaration order */
};

void topic_state_free (gpointer data)
{
  TopicState *state = static_cast<TopicState *> (data);
  g_array_unref (state->owners);
  delete state;
}

/* A message that waits for the window: a state, a clear, or a notice (not retained). */
struct Pending {
  std::string topic;
  std::string payload;
  bool clear;
  bool retain;
};

} // namespace

struct _MqttSink {
  std::string prefix;
  TopicFilter filter;
  std::string status_topic;
  std::string where; /* the broker of the last connection, for log lines */
  EventProducer *producer;
  std::function<void ()> replay;
  GMainContext *context;
  MqttLink *link;

  GHashTable *events;          /* GINT_TO_POINTER (id) -> EventState * */
  GHashTable *topics;          /* char * topic -> TopicState * */
  GHashTable *unacked;         /* GINT_TO_POINTER (mid) -> char * topic of a clear, or NULL */
  std::deque<Pending> backlog; /* in order, behind the window */
  GHashTable *waiting;         /* char * topics whose latest state waits for the broker to catch up */
  GHashTable *clearing;        /* char * topics that no event holds since this turn began */
  std::vector<std::string> clearing_order;
  GSource *turn_source; /* clears them, and sends the discovery config, once the turn is over */
  gboolean connected;   /* what the main context last heard */
  gboolean announce;    /* "online" is due once nothing waits */
  int scan;             /* the retained messages under the prefix being asked for, or 0 */
  gboolean behind;      /* changes wait for the broker to catch up */

  /* Home Assistant's discovery, when asked for. */
  gboolean discovery;
  DiscoveryDevice device;
  gboolean discovery_changed;                     /* the entities may differ from those announced */
  gboolean discovery_resend;                      /* sent even when they do not */
  std::map<std::string, DiscoveryEntity> offered; /* by state topic, as the broker was last told */
  gboolean offered_any;                           /* a config was sent since the last clear */
  std::set<std::string> stale;                    /* component ids of a config an earlier run left */
};

namespace {

gboolean is_status_topic (MqttSink *sink, const char *topic) { return sink->status_topic == topic; }

void publish (MqttSink *sink, const std::string &topic, const std::string *payload, bool retain = true)
{
  int mid = 0;
  /* On failure the connection went away under us: the next connection publishes the state again. */
  if (!mqtt_link_publish (sink->link, topic, payload, retain, &mid))
    return;
  g_hash_table_insert (sink->unacked, GINT_TO_POINTER (mid),
                       payload == nullptr ? g_strdup (topic.c_str ()) : nullptr);
}

/* The state a topic has now: the payload of its last owner, or none (clear it). */
const std::string *topic_payload (MqttSink *sink, TopicState *state)
{
  if (state->owners->len == 0)
    return nullptr;
  int owner = g_array_index (state->owners, int, state->owners->len - 1);
  EventState *event = static_cast<EventState *> (g_hash_table_lookup (sink->events, GINT_TO_POINTER (owner)));
  return event != nullptr ? &event->payload : nullptr;
}

void fall_behind (MqttSink *sink)
{
  if (!sink->behind)
    g_warning ("%s is %zu messages behind: only the latest state of each topic is sent until it catches up",
               sink->where.c_str (), kMaxBacklog);
  sink->behind = TRUE;
}

/* Sends the topic's current state now, or marks it to wait while the broker is behind; while
 * disconnected nothing is sent, since every connection begins with the whole state. */
void send_topic (MqttSink *sink, const std::string &topic)
{
  /* Whatever it sends stands for a clear that waited. */
  (void) g_hash_table_remove (sink->clearing, topic.c_str ());
  if (!sink->connected)
    return;
  TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->topics, topic.c_str ()));
  if (state == nullptr)
    return;
  if (g_hash_table_contains (sink->waiting, topic.c_str ()))
    return; /* its latest state goes once the broker has caught up */
  const std::string *payload = topic_payload (sink, state);
  if (g_hash_table_size (sink->unacked) < kWindow && sink->backlog.empty ()) {
    publish (sink, topic, payload);
  } else if (sink->backlog.size () < kMaxBacklog) {
    sink->backlog.push_back (
        {topic, payload != nullptr ? *payload : std::string (), payload == nullptr, true});
  } else {
    fall_behind (sink);
    g_hash_table_add (sink->waiting, g_strdup (topic.c_str ()));
  }
}

/* A notice goes out now, or in order behind what waits. One that comes while disconnected, or while
 * the broker is so far behind that only the latest states are sent, is lost: it has no state that a
 * later message could carry. */
void send_notice (MqttSink *sink, const std::string &topic, std::string payload)
{
  if (!sink->connected)
    return;
  if (g_hash_table_size (sink->unacked) < kWindow && sink->backlog.empty ())
    publish (sink, topic, &payload, false);
  else if (sink->backlog.size () < kMaxBacklog)
    sink->backlog.push_back ({topic, std::move (payload), false, false});
  else
    fall_behind (sink);
}

/* A message of no event's topic (the discovery config) now, or in order behind what waits. FALSE when
 * the broker is so far behind that it must wait until it has caught up. */
gboolean send_message (MqttSink *sink, const std::string &topic, const std::string *payload)
{
  if (g_hash_table_size (sink->unacked) < kWindow && sink->backlog.empty ())
    publish (sink, topic, payload);
  else if (sink->backlog.size () < kMaxBacklog)
    sink->backlog.push_back (
        {topic, payload != nullptr ? *payload : std::string (), payload == nullptr, true});
  else
    return FALSE;
  return TRUE;
}

/* The entities of the events that hold their topics now. */
std::map<std::string, DiscoveryEntity> current_entities (MqttSink *sink)
{
  std::map<std::string, DiscoveryEntity> entities;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, sink->topics);
  while (g_hash_table_iter_next (&iter, &key, &value)) {
    TopicState *state = static_cast<TopicState *> (value);
    if (state->owners->len == 0)
      continue;
    int owner = g_array_index (state->owners, int, state->owners->len - 1);
    EventState *event =
        static_cast<EventState *> (g_hash_table_lookup (sink->events, GINT_TO_POINTER (owner)));
    if (event != nullptr && event->entity.has_value ())
      entities.emplace (static_cast<const char *> (key), *event->entity);
  }
  return entities;
}

/* The config as the entities stand: components that went are first sent as removed, then left out;
 * with none left the config is cleared. On a connection it waits for the broker to say what it
 * retains: the config an earlier run left may offer components that this run has no more. */
void send_discovery (MqttSink *sink)
{
  if (!sink->discovery || !sink->connected || !sink->discovery_changed || sink->behind || sink->scan != 0)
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

/* "online" once the connection's state is all out: what an earlier run left under the prefix
 * cleared, every state and the discovery config sent. */
void maybe_announce (MqttSink *sink)
{
  if (!sink->connected || !sink->announce || sink->scan != 0 || g_hash_table_size (sink->clearing) > 0 ||
      (sink->discovery && sink->discovery_changed) || !sink->backlog.empty () ||
      g_hash_table_size (sink->waiting) > 0)
    return;
  const std::string online = kOnline;
  publish (sink, sink->status_topic, &online);
  sink->announce = FALSE;
}

/* Fills the window: the backlog in order, then the latest state of every topic that waited. */
void send_waiting (MqttSink *sink)
{
  if (!sink->connected)
    return;
  while (!sink->backlog.empty () && g_hash_table_size (sink->unacked) < kWindow) {
    Pending next = std::move (sink->backlog.front ());
    sink->backlog.pop_front ();
    publish (sink, next.topic, next.clear ? nullptr : &next.payload, next.retain);
  }
  if (!sink->backlog.empty ())
    return;
  while (g_hash_table_size (sink->waiting) > 0 && g_hash_table_size (sink->unacked) < kWindow) {
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init (&iter, sink->waiting);
    if (!g_hash_table_iter_next (&iter, &key, nullptr))
      break;
    std::string topic = static_cast<const char *> (key);
    g_hash_table_iter_remove (&iter);
    send_topic (sink, topic);
  }
  if (sink->behind && g_hash_table_size (sink->waiting) == 0) {
    g_message ("%s has caught up", sink->where.c_str ());
    sink->behind = FALSE;
    send_discovery (sink);
  }
  maybe_announce (sink);
}

/* The topic is cleared once this turn of the main loop is over, unless it is sent before. */
void clear_later (MqttSink *sink, const std::string &topic)
{
  if (g_hash_table_add (sink->clearing, g_strdup (topic.c_str ())))
    sink->clearing_order.push_back (topic);
}

/* The turn is over: the clears that waited, then the discovery config as the turn left it. */
void end_turn (MqttSink *sink)
{
  std::vector<std::string> topics;
  topics.swap (sink->clearing_order);
  for (const std::string &topic : topics)
    if (g_hash_table_contains (sink->clearing, topic.c_str ()))
      send_topic (sink, topic);
  /* While disconnected nothing is sent: every connection begins with the whole state. */
  g_hash_table_remove_all (sink->clearing);
  send_discovery (sink);
  maybe_announce (sink);
}

struct TurnSource {
  GSource source;
  MqttSink *sink;
};

gboolean turn_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  MqttSink *sink = reinterpret_cast<TurnSource *> (source)->sink;
  if (g_hash_table_size (sink->clearing) > 0 || (sink->discovery && sink->discovery_changed))
    end_turn (sink);
  return FALSE;
}

gboolean turn_dispatch (GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs turn_source_funcs = {turn_prepare, nullptr, turn_dispatch, nullptr, nullptr, nullptr};

TopicState *hold_topic (MqttSink *sink, const std::string &topic, int id)
{
  TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->topics, topic.c_str ()));
  if (state == nullptr) {
    state = new TopicState{g_array_new (FALSE, FALSE, sizeof (int))};
    g_hash_table_insert (sink->topics, g_strdup (topic.c_str ()), state);
  }
  g_array_append_val (state->owners, id);
  return state;
}

void release_topic (MqttSink *sink, const std::string &topic, int id)
{
  TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->topics, topic.c_str ()));
  if (state == nullptr)
    return;
  for (guint i = 0; i < state->owners->len; i++)
    if (g_array_index (state->owners, int, i) == id) {
      g_array_remove_index (state->owners, i);
      break;
    }
  /* Back to the state of the event that holds it still, or cleared. */
  if (state->owners->len > 0)
    send_topic (sink, topic);
  else
    clear_later (sink, topic);
}

void on_record (const EventRecord *record, gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  gpointer key = GINT_TO_POINTER (record->id);
  EventState *event = static_cast<EventState *> (g_hash_table_lookup (sink->events, key));

  if (record->operation == EVENT_OPERATION_DELETED) {
    if (event == nullptr)
      return;
    std::string topic = event->topic;
    if (event->entity.has_value ())
      sink->discovery_changed = TRUE;
    g_hash_table_remove (sink->events, key);
    if (!topic.empty ())
      release_topic (sink, topic, record->id);
    return;
  }
  std::string topic = mqtt_event_topic (sink->prefix, record);
  if (event == nullptr) {
    event = new EventState;
    g_hash_table_insert (sink->events, key, event);
  }
  /* Its topic levels may change, and with them whether the filter chooses it. */
  bool chosen = topic_filter_matches (sink->filter, record->topic_names, record->topic_name_spaces);
  if (chosen && (topic.empty () || topic.size () > kMaxTopicBytes)) {
    /* No topic, or one the broker would refuse: a subscriber must learn from the log that an event is
     * missing. */
    if (!event->unpublishable && topic.empty ())
      g_warning ("event #%d is not published: a level of its topic would be empty", record->id);
    else if (!event->unpublishable)
      g_warning ("event #%d is not published: its topic has %zu bytes, more than MQTT's %zu", record->id,
                 topic.size (), kMaxTopicBytes);
    event->unpublishable = true;
    chosen = false;
  } else if (chosen) {
    event->unpublishable = false;
  }
  if (!chosen) {
    if (event->entity.has_value ()) {
      event->entity.reset ();
      sink->discovery_changed = TRUE;
    }
    if (!event->topic.empty ()) {
      std::string old_topic = event->topic;
      event->topic.clear ();
      release_topic (sink, old_topic, record->id);
    }
    return;
  }
  if (!record->property) {
    /* Its declaration, snapshots and withdrawal are no news. */
    if (record->operation == EVENT_OPERATION_CHANGED)
      send_notice (sink, topic, mqtt_event_payload (record));
    return;
  }
  event->payload = mqtt_event_payload (record);
  if (sink->discovery) {
    std::optional<DiscoveryEntity> entity = mqtt_discovery_entity (record);
    if (entity != event->entity || event->topic != topic) {
      event->entity = std::move (entity);
      sink->discovery_changed = TRUE;
    }
  }
  if (event->topic != topic) {
    std::string old_topic = event->topic;
    event->topic = topic;
    hold_topic (sink, topic, record->id);
    if (!old_topic.empty ())
      release_topic (sink, old_topic, record->id);
  }
  TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->topics, topic.c_str ()));
  if (g_array_index (state->owners, int, state->owners->len - 1) == record->id)
    send_topic (sink, topic);
}

/* A new connection: first the state of every declared event (replayed by the caller's function, so
 * asked anew), the topics cleared that went while away, anything retained under the prefix that no
 * event holds (left by an earlier run) and the discovery config; "online" follows once the broker
 * has told what it retains and all of it is sent. */
void begin_connection (MqttSink *sink, const std::string &broker)
{
  sink->connected = TRUE;
  sink->where = broker;
  sink->announce = TRUE;
  g_hash_table_remove_all (sink->unacked);
  g_hash_table_remove_all (sink->waiting);
  sink->backlog.clear ();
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
  }
  sink->replay ();
  g_autoptr (GPtrArray) cleared = g_ptr_array_new_with_free_func (g_free);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, sink->topics);
  while (g_hash_table_iter_next (&iter, &key, &value))
    if (static_cast<TopicState *> (value)->owners->len == 0)
      g_ptr_array_add (cleared, g_strdup (static_cast<const char *> (key)));
  for (guint i = 0; i < cleared->len; i++)
    send_topic (sink, static_cast<const char *> (cleared->pdata[i]));
}

void handle (const MqttLinkMessage &message, gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  switch (message.note) {
  case MqttLinkNote::CONNECTED:
    begin_connection (sink, message.broker);
    break;
  case MqttLinkNote::REFUSED:
  case MqttLinkNote::FAILED:
  case MqttLinkNote::LOST:
    sink->connected = FALSE;
    break;
  case MqttLinkNote::ACKED: {
    gpointer topic = nullptr;
    if (!g_hash_table_steal_extended (sink->unacked, GINT_TO_POINTER (message.mid), nullptr, &topic))
      break;
    g_autofree char *cleared = static_cast<char *> (topic);
    if (cleared != nullptr) {
      /* Confirmed gone: forgotten, unless an event took the topic again meanwhile. */
      TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->topics, cleared));
      if (state != nullptr && state->owners->len == 0 && !g_hash_table_contains (sink->waiting, cleared) &&
          !g_hash_table_contains (sink->clearing, cleared))
        g_hash_table_remove (sink->topics, cleared);
    }
    send_waiting (sink);
    break;
  }
  case MqttLinkNote::RETAINED:
    if (sink->discovery && message.text == sink->device.config_topic) {
      sink->stale = mqtt_discovery_component_ids (message.payload);
      break;
    }
    if (is_status_topic (sink, message.text.c_str ()) ||
        g_hash_table_contains (sink->topics, message.text.c_str ()))
      break;
    /* Left by an earlier run: nothing of ours holds it. */
    hold_topic (sink, message.text, 0);
    release_topic (sink, message.text, 0);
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
    }
    break;
  }
}

void delete_event_state (gpointer data) { delete static_cast<EventState *> (data); }

gboolean on_close_deadline (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

} // namespace

MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer, std::function<void ()> replay)
{
  g_return_val_if_fail (producer != nullptr, nullptr);
  g_return_val_if_fail (replay != nullptr, nullptr);
  MqttSink *sink = new MqttSink{};
  sink->prefix = config.url.prefix;
  sink->filter = config.filter;
  sink->status_topic = config.url.prefix + "/" + kMqttStatusLevel;
  sink->producer = producer;
  sink->replay = std::move (replay);
  sink->context = g_main_context_ref_thread_default ();
  sink->events = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, delete_event_state);
  sink->topics = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, topic_state_free);
  sink->unacked = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, g_free);
  sink->waiting = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  sink->clearing = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  sink->discovery = !config.discovery_prefix.empty ();
  if (sink->discovery)
    sink->device = mqtt_discovery_device (config.discovery_prefix, config.url.prefix, sink->status_topic,
                                          kOnline, kOffline, config.qos);

  /* Last in the turn, with the event records. */
  sink->turn_source = g_source_new (&turn_source_funcs, sizeof (TurnSource));
  reinterpret_cast<TurnSource *> (sink->turn_source)->sink = sink;
  g_source_set_priority (sink->turn_source, G_MININT);
  g_source_set_static_name (sink->turn_source, "mqtt turn");
  (void) g_source_attach (sink->turn_source, sink->context);

  event_producer_set_sink (producer, on_record, sink);
  sink->link = mqtt_link_new (config, sink->status_topic, kOffline, kWindow, handle, sink);
  return sink;
}

const std::string &mqtt_sink_state (MqttSink *sink) { return mqtt_link_state (sink->link); }

void mqtt_sink_free (MqttSink *sink)
{
  if (sink == nullptr)
    return;
  event_producer_set_sink (sink->producer, nullptr, nullptr);
  end_turn (sink);
  g_source_destroy (sink->turn_source);
  g_clear_pointer (&sink->turn_source, g_source_unref);

  /* The last states and "offline", acknowledged or given up on after a moment. */
  gboolean late = FALSE;
  GSource *deadline = g_timeout_source_new (kCloseWaitUs / G_TIME_SPAN_MILLISECOND);
  g_source_set_callback (deadline, on_close_deadline, &late, nullptr);
  g_source_attach (deadline, sink->context);
  if (sink->connected) {
    const std::string offline = kOffline;
    publish (sink, sink->status_topic, &offline);
  }
  while (sink->connected && (g_hash_table_size (sink->unacked) > 0 || !sink->backlog.empty ()) && !late)
    g_main_context_iteration (sink->context, TRUE);
  g_source_destroy (deadline);
  g_source_unref (deadline);
  /* A thread that does not stop still hands its messages to the sink: both are left to the end of
   * the process. */
  if (!mqtt_link_stop (sink->link))
    return;
  mqtt_link_free (sink->link);

  g_hash_table_unref (sink->events);
  g_hash_table_unref (sink->topics);
  g_hash_table_unref (sink->unacked);
  g_hash_table_unref (sink->waiting);
  g_hash_table_unref (sink->clearing);
  g_main_context_unref (sink->context);
  delete sink;
}
