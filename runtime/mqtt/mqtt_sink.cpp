/* The MQTT event sink. All of its state lives on the main context, where the link hands over what
 * the broker says. Records are published as they come, straight to libmosquitto, which sends a
 * window of them at a time and keeps the rest in order: the order of every event's states is kept.
 * Past a bound on what it holds (a broker that has all but stopped reading) only each topic's latest
 * state waits, to go once the broker has caught up. A state whose history does not matter (a
 * declaration, a snapshot, a connection's replay, a clear) goes only while little is held, else it
 * waits its turn the same way: a burst of them costs no memory. No payload is kept: a state that
 * waited is asked of the producer anew. The acknowledgements are taken from the link only when they
 * matter (the bound, what waits, the stop), and the link's thread is told of a turn's first message,
 * which so goes out at once, and of the rest at the end of the turn.
 * A topic that no event holds any more is cleared once the turn of the main loop is over, unless an
 * event took it again meanwhile: a withdrawal and a new declaration of one topic in a turn (the
 * plugin declaring everything anew) are its new state only. A property's state is retained on its
 * topic; a notice (an event without a value callback) is sent once, when it happens, and retained
 * nowhere. */
#include "mqtt_sink.h"
#include "discovery.h"
#include "mqtt_link.h"
#include "topic_mapping.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

constexpr const char kOnline[] = "online";
constexpr const char kOffline[] = "offline";
/* MQTT gives a topic name a two-byte length. */
constexpr size_t kMaxTopicBytes = 65535;
/* At most this many messages are sent unacknowledged (libmosquitto walks them on every
 * acknowledgement); libmosquitto keeps the next ones in order. */
constexpr guint kWindow = 256;
/* A broker so far behind that libmosquitto holds this many messages (it has all but stopped
 * reading) gets only each topic's latest state once it catches up: memory stays bounded. Short of
 * that, every change is sent. Below the 65535 message ids, so that each message held has one of its
 * own. */
constexpr guint kMaxHeld = 65000;
/* A state whose history does not matter goes only while fewer are held; the states that wait go as
 * the broker takes what is held, from half of it. */
constexpr guint kPaceHeld = 1024;
constexpr guint kResumeHeld = kPaceHeld / 2;
/* The acknowledgements are taken at least once every so many messages, so that cleared topics are
 * forgotten before the bound. */
constexpr guint kTakeAcksEvery = 256;
/* What the stop waits for the broker's acknowledgements of the last states and "offline". */
constexpr gint64 kCloseWaitUs = 300 * G_TIME_SPAN_MILLISECOND;

/* A topic that the runner holds or still has to clear, its text kept once, right after it, without the
 * prefix that all of them begin with. Two events with one topic (the same declaration twice) share
 * it: the later one's state stands until it goes. */
struct TopicState {
  GArray *earlier;     /* int ids of the earlier owners, oldest first; NULL: none */
  int owner;           /* the event whose state it has; 0: none, it is to be cleared */
  guint16 clears_held; /* its clears that libmosquitto holds, of this connection (fewer than kMaxHeld) */
  bool due : 1;        /* its state waits its turn */
  bool queued : 1;     /* in the queue of those that wait (perhaps no longer due) */
  bool clearing : 1;   /* cleared once this turn is over, unless it is sent before */
  bool listed : 1;     /* in the list of this turn's clears */

  TopicState ()
      : earlier (nullptr), owner (0), clears_held (0), due (false), queued (false), clearing (false),
        listed (false)
  {
  }
  const char *text () const { return reinterpret_cast<const char *> (this + 1); }
};

TopicState *topic_state_new (const char *text)
{
  const size_t size = strlen (text) + 1;
  void *memory = g_malloc (sizeof (TopicState) + size);
  TopicState *state = new (memory) TopicState;
  memcpy (state + 1, text, size);
  return state;
}

/* The topics are a set of their texts (GHashTable keeps no values then), each in its state. */
TopicState *state_of_text (gpointer text)
{
  return reinterpret_cast<TopicState *> (static_cast<char *> (text)) - 1;
}

void topic_state_free (gpointer text)
{
  TopicState *state = state_of_text (text);
  if (state->earlier != nullptr)
    g_array_unref (state->earlier);
  state->~TopicState ();
  g_free (state);
}

/* What a message is: a change, of which every one counts, or a state, of which only the latest. */
enum class Kind { CHANGE, STATE };

/* The ids of the messages that libmosquitto holds until the broker acknowledges them. */
class HeldMessages {
public:
  void add (int mid)
  {
    uint64_t &word = bits_[index (mid)];
    count_ += (word & bit (mid)) == 0;
    word |= bit (mid);
  }
  /* false for an id not held. */
  bool remove (int mid)
  {
    uint64_t &word = bits_[index (mid)];
    if ((word & bit (mid)) == 0)
      return false;
    word &= ~bit (mid);
    count_--;
    return true;
  }
  void clear ()
  {
    bits_.assign (bits_.size (), 0);
    count_ = 0;
  }
  guint count () const { return count_; }

private:
  static size_t index (int mid) { return static_cast<guint16> (mid) / 64; }
  static uint64_t bit (int mid) { return uint64_t{1} << (static_cast<guint16> (mid) % 64); }
  std::vector<uint64_t> bits_ = std::vector<uint64_t> (65536 / 64);
  guint count_ = 0;
};

} // namespace

struct _MqttSink {
  std::string prefix;
  TopicFilter filter;
  std::string status_topic;
  std::string where; /* the broker of the last connection, for log lines */
  int qos;
  EventProducer *producer;
  MqttSinkReplay replay;
  GMainContext *context;
  MqttLink *link;

  GHashTable *events;        /* GINT_TO_POINTER (id) -> TopicState * of the event's topic */
  GHashTable *topics;        /* the char * texts of the TopicStates */
  GHashTable *unpublishable; /* GINT_TO_POINTER (id) of the events whose topic cannot be: said once */
  HeldMessages held;         /* by libmosquitto, of this connection and earlier ones (QoS 1 and 2) */
  GHashTable *clears;        /* GINT_TO_POINTER (mid) -> TopicState *, the clears held of this connection */
  gboolean woken;            /* the link was told of this turn's first message */
  gboolean unsent;           /* messages were published in this turn since */
  std::vector<int> acks;     /* taken from the link; reused */
  std::string topic;         /* a topic in full; reused */
  guint untaken;             /* messages published since the acknowledgements were last taken */
  std::deque<TopicState *> waiting;         /* in the order they began to wait */
  guint due;                                /* how many of them are still due */
  std::vector<TopicState *> clearing_order; /* this turn's clears */
  guint clearing;                           /* how many of them are still to clear */
  GSource *turn_source; /* clears them, sends what waits and the discovery config, once the turn is over */
  gboolean connected;   /* what the main context last heard */
  gboolean announce;    /* "online" is due once nothing waits */
  int scan;             /* the retained messages under the prefix being asked for, or 0 */
  gboolean behind;      /* changes wait for the broker to catch up */

  /* Home Assistant's discovery, when asked for. */
  gboolean discovery;
  DiscoveryDevice device;
  std::unordered_map<int, DiscoveryEntity> entities; /* by event id: its binary sensor, if it has one */
  gboolean discovery_changed;                        /* the entities may differ from those announced */
  gboolean discovery_resend;                         /* sent even when they do not */
  std::map<std::string, DiscoveryEntity> offered;    /* by state topic, as the broker was last told */
  gboolean offered_any;                              /* a config was sent since the last clear */
  std::set<std::string> stale;                       /* component ids of a config an earlier run left */
};

namespace {

gboolean is_status_topic (MqttSink *sink, const char *topic) { return sink->status_topic == topic; }

/* A topic under the prefix as the topics keep it; NULL for another. */
const char *relative (MqttSink *sink, const std::string &topic)
{
  return topic.compare (0, sink->prefix.size (), sink->prefix) == 0 ? topic.c_str () + sink->prefix.size ()
                                                                    : nullptr;
}

/* The topic in full (valid until the next call). */
const char *absolute (MqttSink *sink, const TopicState *state)
{
  sink->topic.assign (sink->prefix).append (state->text ());
  return sink->topic.c_str ();
}

TopicState *lookup_topic (MqttSink *sink, const std::string &topic)
{
  const char *key = relative (sink, topic);
  gpointer text = key != nullptr ? g_hash_table_lookup (sink->topics, key) : nullptr;
  return text != nullptr ? state_of_text (text) : nullptr;
}

/* Forgets a topic that nothing refers to any more: no event, clear, queue or list. */
void forget_if_unused (MqttSink *sink, TopicState *state)
{
  if (state->owner == 0 && (state->earlier == nullptr || state->earlier->len == 0) &&
      state->clears_held == 0 && !state->queued && !state->listed)
    g_hash_table_remove (sink->topics, state->text ());
}

/* What the broker acknowledged is no longer held; a cleared topic is confirmed gone, and forgotten
 * unless an event took it again meanwhile. An id that is not held is of a message that the sink no
 * longer waits for (a clear of an earlier connection, sent again on this one). */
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
    forget_if_unused (sink, state);
  }
}

/* While states wait or the broker is behind, asks the link for a word once the broker has taken
 * enough of what is held (taking the acknowledgements replaces the request). With little held, what
 * waits goes at the end of the turn. */
void arm_wake (MqttSink *sink)
{
  while ((sink->due > 0 || sink->behind) && sink->held.count () > kResumeHeld) {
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

/* A clear (payload NULL) is confirmed gone with its acknowledgement, cleared being its topic. */
void publish (MqttSink *sink, const char *topic, const std::string *payload, bool retain = true,
              TopicState *cleared = nullptr)
{
  int mid = 0;
  std::string reason;
  /* Gone: the next connection publishes the state again. */
  if (mqtt_link_publish (sink->link, topic, payload, retain, &mid, &reason) != MqttPublish::TAKEN)
    return;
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
  const guint limit = kind == Kind::CHANGE ? kMaxHeld : kPaceHeld;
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

/* The topic's state goes when its turn comes. */
void wait_turn (MqttSink *sink, TopicState *state)
{
  if (!state->due)
    sink->due++;
  state->due = true;
  if (!state->queued)
    sink->waiting.push_back (state);
  state->queued = true;
  arm_wake (sink);
}

void no_longer_due (MqttSink *sink, TopicState *state)
{
  if (state->due)
    sink->due--;
  state->due = false;
}

/* Sends the topic's current state now, or has it wait: record is its owner's, or NULL to ask the
 * producer for it anew. While disconnected nothing is sent, since every connection begins with the
 * whole state. */
void send_topic (MqttSink *sink, TopicState *state, Kind kind, const EventRecord *record)
{
  /* Whatever it sends stands for a clear that waited. */
  if (state->clearing) {
    state->clearing = false;
    sink->clearing--;
  }
  if (!sink->connected)
    return;
  if (state->due && kind == Kind::STATE)
    return; /* its latest state goes when its turn comes */
  if (!may_send (sink, kind)) {
    if (kind == Kind::CHANGE)
      fall_behind (sink);
    wait_turn (sink, state);
    return;
  }
  no_longer_due (sink, state);
  if (state->owner == 0) {
    publish (sink, absolute (sink, state), nullptr, true, state);
  } else if (record != nullptr) {
    const std::string payload = mqtt_event_payload (record);
    publish (sink, absolute (sink, state), &payload);
  } else {
    /* It comes back through on_record, with the record. */
    sink->replay.one (state->owner);
  }
}

/* A notice goes out now. One that comes while disconnected, or while the broker is so far behind
 * that only the latest states are sent, is lost: it has no state that a later message could carry. */
void send_notice (MqttSink *sink, const std::string &topic, const std::string &payload)
{
  if (!sink->connected)
    return;
  if (may_send (sink, Kind::CHANGE))
    publish (sink, topic.c_str (), &payload, false);
  else
    fall_behind (sink);
}

/* A message of no event's topic (the discovery config) now. FALSE when the broker is so far behind
 * that it must wait until it has caught up. */
gboolean send_message (MqttSink *sink, const std::string &topic, const std::string *payload)
{
  if (!may_send (sink, Kind::CHANGE))
    return FALSE;
  publish (sink, topic.c_str (), payload);
  return TRUE;
}

/* The entities of the events that hold their topics now. */
std::map<std::string, DiscoveryEntity> current_entities (MqttSink *sink)
{
  std::map<std::string, DiscoveryEntity> entities;
  GHashTableIter iter;
  gpointer text;
  g_hash_table_iter_init (&iter, sink->topics);
  while (g_hash_table_iter_next (&iter, &text, nullptr)) {
    TopicState *state = state_of_text (text);
    if (state->owner == 0)
      continue;
    auto entity = sink->entities.find (state->owner);
    if (entity != sink->entities.end ())
      entities.emplace (absolute (sink, state), entity->second);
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
  if (!sink->connected || !sink->announce || sink->scan != 0 || sink->clearing > 0 ||
      (sink->discovery && sink->discovery_changed) || sink->due > 0)
    return;
  const std::string online = kOnline;
  publish (sink, sink->status_topic.c_str (), &online);
  sink->announce = FALSE;
}

/* The states that waited, in turn, while little is held. */
void send_waiting (MqttSink *sink)
{
  if (!sink->connected)
    return;
  take_acks (sink);
  while (!sink->waiting.empty () && (!sink->waiting.front ()->due || may_send (sink, Kind::STATE))) {
    TopicState *state = sink->waiting.front ();
    sink->waiting.pop_front ();
    state->queued = false;
    if (!state->due) {
      forget_if_unused (sink, state); /* a change took its place */
      continue;
    }
    /* Its turn. */
    no_longer_due (sink, state);
    send_topic (sink, state, Kind::STATE, nullptr);
  }
  arm_wake (sink);
  /* Caught up once nothing waits and what is held is little again. */
  if (sink->behind && sink->due == 0 && sink->held.count () < kPaceHeld) {
    g_message ("%s has caught up", sink->where.c_str ());
    sink->behind = FALSE;
    send_discovery (sink);
  }
  maybe_announce (sink);
}

/* The topic is cleared once this turn of the main loop is over, unless it is sent before. */
void clear_later (MqttSink *sink, TopicState *state)
{
  if (!state->clearing)
    sink->clearing++;
  state->clearing = true;
  if (!state->listed)
    sink->clearing_order.push_back (state);
  state->listed = true;
}

/* The turn is over: the clears that waited, the states whose turn it is, then the discovery config as
 * the turn left it. */
void end_turn (MqttSink *sink)
{
  std::vector<TopicState *> states;
  states.swap (sink->clearing_order);
  /* While disconnected nothing is sent (send_topic drops the clear): every connection begins with the
   * whole state. Listed, none of them is forgotten meanwhile. */
  for (TopicState *state : states)
    if (state->clearing)
      send_topic (sink, state, Kind::STATE, nullptr);
  for (TopicState *state : states) {
    state->listed = false;
    forget_if_unused (sink, state);
  }
  if (sink->due > 0 || sink->behind)
    send_waiting (sink);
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
  if (sink->clearing > 0 || sink->due > 0 || sink->behind || (sink->discovery && sink->discovery_changed))
    end_turn (sink);
  send_published (sink);
  return FALSE;
}

gboolean turn_dispatch (GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs turn_source_funcs = {turn_prepare, nullptr, turn_dispatch, nullptr, nullptr, nullptr};

/* The topic (under the prefix), held by no event yet. */
TopicState *topic_for (MqttSink *sink, const std::string &topic)
{
  TopicState *state = lookup_topic (sink, topic);
  if (state == nullptr) {
    state = topic_state_new (relative (sink, topic));
    (void) g_hash_table_add (sink->topics, const_cast<char *> (state->text ()));
  }
  return state;
}

TopicState *hold_topic (MqttSink *sink, const std::string &topic, int id)
{
  TopicState *state = topic_for (sink, topic);
  if (state->owner != 0) {
    if (state->earlier == nullptr)
      state->earlier = g_array_new (FALSE, FALSE, sizeof (int));
    g_array_append_val (state->earlier, state->owner);
  }
  state->owner = id;
  return state;
}

void release_topic (MqttSink *sink, TopicState *state, int id)
{
  if (state->owner != id) {
    for (guint i = 0; state->earlier != nullptr && i < state->earlier->len; i++)
      if (g_array_index (state->earlier, int, i) == id) {
        g_array_remove_index (state->earlier, i);
        break;
      }
    return;
  }
  state->owner = 0;
  if (state->earlier != nullptr && state->earlier->len > 0) {
    state->owner = g_array_index (state->earlier, int, state->earlier->len - 1);
    g_array_remove_index (state->earlier, state->earlier->len - 1);
  }
  /* Back to the state of the event that holds it still, or cleared. */
  if (state->owner != 0)
    send_topic (sink, state, Kind::STATE, nullptr);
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

void on_record (const EventRecord *record, gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  gpointer key = GINT_TO_POINTER (record->id);

  if (record->operation == EVENT_OPERATION_DELETED) {
    if (sink->entities.erase (record->id) > 0)
      sink->discovery_changed = TRUE;
    (void) g_hash_table_remove (sink->unpublishable, key);
    drop_topic (sink, record->id);
    return;
  }
  std::string topic = mqtt_event_topic (sink->prefix, record);
  /* Its topic levels may change, and with them whether the filter chooses it. */
  bool chosen = topic_filter_matches (sink->filter, record->topic_names, record->topic_name_spaces);
  if (chosen && (topic.empty () || topic.size () > kMaxTopicBytes)) {
    /* No topic, or one the broker would refuse: a subscriber must learn from the log that an event is
     * missing. */
    if (g_hash_table_add (sink->unpublishable, key)) {
      if (topic.empty ())
        g_warning ("event #%d is not published: a level of its topic would be empty", record->id);
      else
        g_warning ("event #%d is not published: its topic has %zu bytes, more than MQTT's %zu", record->id,
                   topic.size (), kMaxTopicBytes);
    }
    chosen = false;
  } else if (chosen) {
    (void) g_hash_table_remove (sink->unpublishable, key);
  }
  if (!chosen) {
    if (sink->entities.erase (record->id) > 0)
      sink->discovery_changed = TRUE;
    drop_topic (sink, record->id);
    return;
  }
  if (!record->property) {
    /* Its declaration, snapshots and withdrawal are no news. */
    if (record->operation == EVENT_OPERATION_CHANGED)
      send_notice (sink, topic, mqtt_event_payload (record));
    return;
  }
  TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->events, key));
  const bool moved = state == nullptr || strcmp (relative (sink, topic), state->text ()) != 0;
  if (sink->discovery) {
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
  if (moved) {
    TopicState *old = state;
    state = hold_topic (sink, topic, record->id);
    g_hash_table_insert (sink->events, key, state);
    if (old != nullptr)
      release_topic (sink, old, record->id);
  }
  if (state->owner == record->id)
    send_topic (sink, state, record->operation == EVENT_OPERATION_CHANGED ? Kind::CHANGE : Kind::STATE,
                record);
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
  /* What libmosquitto held goes again first and still counts, but for QoS 0 messages that were not
   * sent: those are dropped. The clears among it are sent anew below with the others (their
   * acknowledgements confirm nothing now), and the topics that waited are all replayed. */
  if (sink->qos == 0)
    sink->held.clear ();
  g_hash_table_remove_all (sink->clears);
  GHashTableIter iter;
  gpointer text;
  g_hash_table_iter_init (&iter, sink->topics);
  while (g_hash_table_iter_next (&iter, &text, nullptr))
    state_of_text (text)->clears_held = 0;
  for (TopicState *state : sink->waiting) {
    state->queued = false;
    state->due = false;
  }
  sink->waiting.clear ();
  sink->due = 0;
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
  sink->replay.all ();
  std::vector<TopicState *> cleared;
  g_hash_table_iter_init (&iter, sink->topics);
  while (g_hash_table_iter_next (&iter, &text, nullptr))
    if (state_of_text (text)->owner == 0)
      cleared.push_back (state_of_text (text));
  for (TopicState *state : cleared)
    send_topic (sink, state, Kind::STATE, nullptr);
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
  case MqttLinkNote::ACKED:
    send_waiting (sink);
    break;
  case MqttLinkNote::RETAINED:
    if (sink->discovery && message.text == sink->device.config_topic) {
      sink->stale = mqtt_discovery_component_ids (message.payload);
      break;
    }
    /* What the scan gives is under the prefix; the status is no event's. */
    if (is_status_topic (sink, message.text.c_str ()) || relative (sink, message.text) == nullptr ||
        lookup_topic (sink, message.text) != nullptr)
      break;
    /* Left by an earlier run: nothing of ours holds it. */
    clear_later (sink, topic_for (sink, message.text));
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

gboolean on_close_deadline (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

} // namespace

MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer, MqttSinkReplay replay,
                         GError **error)
{
  g_return_val_if_fail (producer != nullptr, nullptr);
  g_return_val_if_fail (replay.all != nullptr && replay.one != nullptr, nullptr);
  MqttSink *sink = new MqttSink{};
  sink->prefix = config.url.prefix;
  sink->filter = config.filter;
  sink->status_topic = config.url.prefix + "/" + kMqttStatusLevel;
  sink->qos = config.qos;
  /* What the link says is handled on the context, once the sink is all set up. */
  sink->link = mqtt_link_new (config, sink->status_topic, kOffline, kWindow, handle, sink, error);
  if (sink->link == nullptr) {
    delete sink;
    return nullptr;
  }
  sink->producer = producer;
  sink->replay = std::move (replay);
  sink->context = g_main_context_ref_thread_default ();
  sink->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  sink->topics = g_hash_table_new_full (g_str_hash, g_str_equal, topic_state_free, nullptr);
  sink->unpublishable = g_hash_table_new (g_direct_hash, g_direct_equal);
  sink->clears = g_hash_table_new (g_direct_hash, g_direct_equal);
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
  return sink;
}

const std::string &mqtt_sink_state (MqttSink *sink) { return mqtt_link_state (sink->link); }

void mqtt_sink_free (MqttSink *sink)
{
  if (sink == nullptr)
    return;
  end_turn (sink);
  event_producer_set_sink (sink->producer, nullptr, nullptr);
  g_source_destroy (sink->turn_source);
  g_clear_pointer (&sink->turn_source, g_source_unref);

  /* The last states and "offline", acknowledged or given up on after a moment. */
  gboolean late = FALSE;
  GSource *deadline = g_timeout_source_new (kCloseWaitUs / G_TIME_SPAN_MILLISECOND);
  g_source_set_callback (deadline, on_close_deadline, &late, nullptr);
  g_source_attach (deadline, sink->context);
  if (sink->connected) {
    const std::string offline = kOffline;
    publish (sink, sink->status_topic.c_str (), &offline);
  }
  for (;;) {
    send_published (sink);
    take_acks (sink);
    if (!sink->connected || late || (sink->held.count () == 0 && sink->due == 0))
      break;
    if (sink->due > 0 && sink->held.count () < kPaceHeld) {
      send_waiting (sink);
      continue;
    }
    /* Woken once what waits may go, or once everything is acknowledged. */
    guint count = sink->due > 0 ? sink->held.count () - kResumeHeld : sink->held.count ();
    if (mqtt_link_wake_after (sink->link, count))
      g_main_context_iteration (sink->context, TRUE);
  }
  g_source_destroy (deadline);
  g_source_unref (deadline);
  /* A thread that does not stop still hands its messages to the sink: both are left to the end of
   * the process. */
  if (!mqtt_link_stop (sink->link))
    return;
  mqtt_link_free (sink->link);

  g_hash_table_unref (sink->events);
  g_hash_table_unref (sink->unpublishable);
  g_hash_table_unref (sink->clears);
  g_hash_table_unref (sink->topics);
  g_main_context_unref (sink->context);
  delete sink;
}
