/* The MQTT event sink. All of its state lives on the main context; a thread of its own drives
 * libmosquitto (connecting blocks on name lookups and TLS) and hands what the broker says back to
 * the main context through one ordered queue. Records are published from the main context in the
 * order they come, so the order of every event's states is kept. */
#include "mqtt_sink.h"
#include "mqtt_config.h"

#include <mosquitto.h>

#include <cstring>
#include <deque>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

constexpr const char kStatusLevel[] = "status";
constexpr const char kOnline[] = "online";
constexpr const char kOffline[] = "offline";
constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
/* MQTT gives a topic name a two-byte length. */
constexpr size_t kMaxTopicBytes = 65535;
/* At most this many messages are in libmosquitto at once (it searches its queue on every
 * acknowledgement); the next ones wait in order in the backlog. */
constexpr guint kWindow = 256;
/* A broker so far behind that the backlog is full (it has all but stopped reading) gets only each
 * topic's latest state once it catches up: memory stays bounded. Short of that, every change is
 * sent. */
constexpr size_t kMaxBacklog = 65536;
constexpr gint64 kFirstRetryUs = 250 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kLastRetryUs = 15 * G_TIME_SPAN_SECOND;
/* What the stop waits for the broker's acknowledgements of the last states and "offline". */
constexpr gint64 kCloseWaitUs = 300 * G_TIME_SPAN_MILLISECOND;
constexpr int kLoopTimeoutMs = 100;

void append_escaped (std::string &out, unsigned char c)
{
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

std::string item_text (const EventItem &item, bool prefer_name)
{
  if (prefer_name && item.value_nice_name != nullptr)
    return item.value_nice_name;
  if (!item.has_value)
    return "";
  if (item.type == EVENT_VALUE_STRING)
    return item.text != nullptr ? item.text : "";
  if (item.type == EVENT_VALUE_BOOL)
    return item.number != 0 ? "true" : "false";
  return std::to_string (item.number);
}

} // namespace

std::string mqtt_topic_level (const char *text)
{
  std::string level;
  const bool utf8 = g_utf8_validate (text, -1, nullptr);
  for (const char *p = text; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char> (*p);
    if (utf8 && c >= 0x80) {
      const char *next = g_utf8_next_char (p);
      const bool refused = mqtt_topic_refuses (g_utf8_get_char (p));
      for (; p < next; p++)
        if (refused)
          append_escaped (level, static_cast<unsigned char> (*p));
        else
          level += *p;
      continue;
    }
    if (c == '%' || c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f || c >= 0x80)
      append_escaped (level, c);
    else
      level += *p;
    p++;
  }
  return level;
}

std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record)
{
  std::string topic = prefix;
  for (const char *const *name = record->topic_names; *name != nullptr; name++)
    topic += "/" + mqtt_topic_level (*name);
  for (guint i = 0; i < record->source_count; i++)
    topic += "/" + mqtt_topic_level (item_text (record->source[i], true).c_str ());
  for (guint i = 0; i < record->data_count; i++)
    if (record->data[i].value_nice_name != nullptr)
      topic += "/" + mqtt_topic_level (record->data[i].value_nice_name);
  return topic;
}

std::string mqtt_event_payload (const EventRecord *record)
{
  /* Written by hand into one buffer: no tree, no allocation per member. */
  g_autoptr (GString) json = g_string_sized_new (512);
  g_string_append (json, "{\"Topic\":");
  event_json_append_string (json, record->topic);
  g_string_append (json, ",\"UtcTime\":");
  event_json_append_string (json, record->time);
  g_string_append (json, ",\"PropertyOperation\":\"");
  g_string_append (json, event_operation_name (record->operation));
  g_string_append_c (json, '"');
  const struct {
    const char *member;
    const EventItem *items;
    guint count;
  } groups[] = {{",\"Source\":{", record->source, record->source_count},
                {",\"Data\":{", record->data, record->data_count}};
  for (const auto &group : groups) {
    g_string_append (json, group.member);
    for (guint i = 0; i < group.count; i++) {
      if (i > 0)
        g_string_append_c (json, ',');
      event_json_append_string (json, group.items[i].name);
      g_string_append_c (json, ':');
      event_json_append_string (json, item_text (group.items[i], false).c_str ());
    }
    g_string_append_c (json, '}');
  }
  g_string_append_c (json, '}');
  return std::string (json->str, json->len);
}

/* ---- the sink ---- */

namespace {

enum class Note { CONNECTED, REFUSED, FAILED, LOST, ACKED, RETAINED };

/* What the thread hands to the main context. */
struct Message {
  Note note;
  int mid;
  std::string text; /* the reason, or the topic of a retained message */
  bool transport;   /* the reason is the network's (refused, unreachable, reset), not TLS or the broker's */
};

/* Every declared event by id: where its state stands and what it is. */
struct EventState {
  std::string topic;
  std::string payload;
  bool unpublishable = false; /* its topic is too long for MQTT; said once */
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

enum class Link { CONNECTING, CONNECTED, DOWN };

/* A message that waits for the window: a state, or a clear. */
struct Pending {
  std::string topic;
  std::string payload;
  bool clear;
};

} // namespace

struct _MqttSink {
  MqttConfig config;
  std::string status_topic;
  std::string where; /* host:port, for log lines */
  EventProducer *producer;
  GMainContext *context;
  struct mosquitto *mosq;

  /* Main context only. */
  GHashTable *events;          /* GINT_TO_POINTER (id) -> EventState * */
  GHashTable *topics;          /* char * topic -> TopicState * */
  GHashTable *unacked;         /* GINT_TO_POINTER (mid) -> char * topic of a clear, or NULL */
  std::deque<Pending> backlog; /* in order, behind the window */
  GHashTable *waiting;         /* char * topics whose latest state waits for the broker to catch up */
  gboolean connected;          /* what the main context last heard */
  gboolean announce;           /* "online" is due once nothing waits */
  Link logged;                 /* the state of the last log line */
  gboolean said_lost;          /* the last line said that the connection was lost */
  gboolean behind;             /* changes wait for the broker to catch up */
  std::string logged_reason;

  /* Shared with the thread, under lock. */
  GMutex lock;
  GCond wake;
  GQueue *inbox; /* Message * */
  guint inbox_source;
  gboolean stopping;
  gboolean thread_done;
  GThread *thread;

  /* Thread only. */
  std::string last_error; /* libmosquitto's last error line (TLS details), under lock */
  bool accepted;          /* the broker accepted this connection */
  bool refused;           /* the broker refused it (and that was said) */
};

namespace {

void post (MqttSink *sink, Note note, int mid, std::string text, bool transport = false);

bool is_transport_error (int rc)
{
  return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN ||
         rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_UNKNOWN;
}

/* ---- thread side ---- */

void on_connect (struct mosquitto *, void *data, int rc)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  if (rc == 0) {
    sink->accepted = true;
    post (sink, Note::CONNECTED, 0, "");
  } else {
    sink->refused = true;
    post (sink, Note::REFUSED, 0, mosquitto_connack_string (rc));
  }
}

void on_publish (struct mosquitto *, void *data, int mid)
{
  post (static_cast<MqttSink *> (data), Note::ACKED, mid, "");
}

void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  if (message->retain && message->payloadlen > 0)
    post (static_cast<MqttSink *> (data), Note::RETAINED, 0, message->topic);
}

void on_log (struct mosquitto *, void *data, int level, const char *text)
{
  if (level != MOSQ_LOG_ERR)
    return;
  MqttSink *sink = static_cast<MqttSink *> (data);
  g_mutex_lock (&sink->lock);
  sink->last_error = text;
  g_mutex_unlock (&sink->lock);
}

std::string failure_text (MqttSink *sink, int rc, int saved_errno)
{
  if (rc == MOSQ_ERR_ERRNO)
    return g_strerror (saved_errno);
  std::string text = mosquitto_strerror (rc);
  g_mutex_lock (&sink->lock);
  if (rc == MOSQ_ERR_TLS && !sink->last_error.empty ())
    text += " (" + sink->last_error + ")";
  g_mutex_unlock (&sink->lock);
  return text;
}

/* Waits before the next attempt; FALSE once the sink stops. */
gboolean wait_to_retry (MqttSink *sink, gint64 delay)
{
  gint64 until = g_get_monotonic_time () + delay;
  g_mutex_lock (&sink->lock);
  while (!sink->stopping && g_cond_wait_until (&sink->wake, &sink->lock, until))
    ;
  gboolean go_on = !sink->stopping;
  g_mutex_unlock (&sink->lock);
  return go_on;
}

gboolean is_stopping (MqttSink *sink)
{
  g_mutex_lock (&sink->lock);
  gboolean stopping = sink->stopping;
  g_mutex_unlock (&sink->lock);
  return stopping;
}

gpointer run_connection (gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  gint64 delay = kFirstRetryUs;
  while (!is_stopping (sink)) {
    g_mutex_lock (&sink->lock);
    sink->last_error.clear ();
    g_mutex_unlock (&sink->lock);
    sink->accepted = false;
    sink->refused = false;
    int rc = mosquitto_connect (sink->mosq, sink->config.url.host.c_str (), sink->config.url.port,
                                kKeepAliveSeconds);
    int saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      post (sink, Note::FAILED, 0, failure_text (sink, rc, saved_errno), is_transport_error (rc));
    } else {
      while (!is_stopping (sink)) {
        rc = mosquitto_loop (sink->mosq, kLoopTimeoutMs, 1);
        saved_errno = errno;
        if (rc != MOSQ_ERR_SUCCESS)
          break;
      }
      if (is_stopping (sink))
        break;
      /* A refusal was said already. */
      if (!sink->refused)
        post (sink, Note::LOST, 0, failure_text (sink, rc, saved_errno), is_transport_error (rc));
      if (sink->accepted)
        delay = kFirstRetryUs;
    }
    if (!wait_to_retry (sink, delay))
      break;
    delay = MIN (delay * 2, kLastRetryUs);
  }
  g_mutex_lock (&sink->lock);
  sink->thread_done = TRUE;
  g_cond_broadcast (&sink->wake);
  g_mutex_unlock (&sink->lock);
  return nullptr;
}

/* ---- main context side ---- */

gboolean is_status_topic (MqttSink *sink, const char *topic) { return sink->status_topic == topic; }

void publish (MqttSink *sink, const std::string &topic, const std::string *payload)
{
  int mid = 0;
  int length = payload != nullptr ? static_cast<int> (payload->size ()) : 0;
  int rc = mosquitto_publish (sink->mosq, &mid, topic.c_str (), length,
                              payload != nullptr ? payload->data () : "", kQos, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    /* The connection went away under us: the next connection publishes the state again. */
    g_debug ("publish to %s failed: %s", topic.c_str (), mosquitto_strerror (rc));
    return;
  }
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

/* Sends the topic's current state now, or marks it to wait while the broker is behind; while
 * disconnected nothing is sent, since every connection begins with the whole state. */
void send_topic (MqttSink *sink, const std::string &topic)
{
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
    sink->backlog.push_back ({topic, payload != nullptr ? *payload : std::string (), payload == nullptr});
  } else {
    if (!sink->behind)
      g_warning ("%s is %zu messages behind: only the latest state of each topic is sent until it catches up",
                 sink->where.c_str (), kMaxBacklog);
    sink->behind = TRUE;
    g_hash_table_add (sink->waiting, g_strdup (topic.c_str ()));
  }
}

void maybe_announce (MqttSink *sink)
{
  if (!sink->connected || !sink->announce || !sink->backlog.empty () || g_hash_table_size (sink->waiting) > 0)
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
    publish (sink, next.topic, next.clear ? nullptr : &next.payload);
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
  }
  maybe_announce (sink);
}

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
  /* Cleared, or back to the state of the event that holds it still. */
  send_topic (sink, topic);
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
    g_hash_table_remove (sink->events, key);
    release_topic (sink, topic, record->id);
    return;
  }
  std::string topic = mqtt_event_topic (sink->config.url.prefix, record);
  if (event == nullptr) {
    event = new EventState;
    g_hash_table_insert (sink->events, key, event);
  }
  if (topic.size () > kMaxTopicBytes) {
    /* The broker would refuse it; a subscriber must learn from the log that an event is missing. */
    if (!event->unpublishable)
      g_warning ("event #%d is not published: its topic has %zu bytes, more than MQTT's %zu", record->id,
                 topic.size (), kMaxTopicBytes);
    event->unpublishable = true;
    if (!event->topic.empty ()) {
      std::string old_topic = event->topic;
      event->topic.clear ();
      release_topic (sink, old_topic, record->id);
    }
    return;
  }
  event->unpublishable = false;
  event->payload = mqtt_event_payload (record);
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

/* One line per change of the connection's state: a retry that fails as the last one did, or for
 * the network's reason after a lost connection was said, says nothing. */
void log_link (MqttSink *sink, Link link, const std::string &reason, bool transport = false)
{
  if (link == sink->logged && (reason == sink->logged_reason || (sink->said_lost && transport)))
    return;
  sink->said_lost = link == Link::DOWN && sink->logged == Link::CONNECTED;
  if (link == Link::CONNECTED)
    g_message ("connected to %s", sink->where.c_str ());
  else if (sink->logged == Link::CONNECTED)
    g_warning ("connection to %s lost: %s; reconnecting", sink->where.c_str (), reason.c_str ());
  else
    g_warning ("cannot connect to %s: %s; retrying", sink->where.c_str (), reason.c_str ());
  sink->logged = link;
  sink->logged_reason = reason;
}

/* A new connection: first the state of every declared event (asked anew), the topics cleared that
 * went while away, and anything retained under the prefix that no event holds (left by an earlier
 * run); "online" follows once all of it is sent. */
void begin_connection (MqttSink *sink)
{
  sink->connected = TRUE;
  sink->announce = TRUE;
  g_hash_table_remove_all (sink->unacked);
  g_hash_table_remove_all (sink->waiting);
  sink->backlog.clear ();
  sink->behind = FALSE;
  log_link (sink, Link::CONNECTED, "");

  /* The retained messages come before the unsubscription is acknowledged, and the broker handles
   * both before the states that follow. */
  std::string everything = sink->config.url.prefix + "/#";
  (void) mosquitto_subscribe (sink->mosq, nullptr, everything.c_str (), 0);
  (void) mosquitto_unsubscribe (sink->mosq, nullptr, everything.c_str ());

  event_producer_replay_to_sink (sink->producer);
  g_autoptr (GPtrArray) cleared = g_ptr_array_new_with_free_func (g_free);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, sink->topics);
  while (g_hash_table_iter_next (&iter, &key, &value))
    if (static_cast<TopicState *> (value)->owners->len == 0)
      g_ptr_array_add (cleared, g_strdup (static_cast<const char *> (key)));
  for (guint i = 0; i < cleared->len; i++)
    send_topic (sink, static_cast<const char *> (cleared->pdata[i]));
  maybe_announce (sink);
}

void handle (MqttSink *sink, const Message &message)
{
  switch (message.note) {
  case Note::CONNECTED:
    begin_connection (sink);
    break;
  case Note::REFUSED:
    sink->connected = FALSE;
    log_link (sink, Link::DOWN, "the broker refused the connection: " + message.text);
    break;
  case Note::FAILED:
  case Note::LOST:
    sink->connected = FALSE;
    log_link (sink, Link::DOWN, message.text, message.transport);
    break;
  case Note::ACKED: {
    gpointer topic = nullptr;
    if (!g_hash_table_steal_extended (sink->unacked, GINT_TO_POINTER (message.mid), nullptr, &topic))
      break;
    g_autofree char *cleared = static_cast<char *> (topic);
    if (cleared != nullptr) {
      /* Confirmed gone: forgotten, unless an event took the topic again meanwhile. */
      TopicState *state = static_cast<TopicState *> (g_hash_table_lookup (sink->topics, cleared));
      if (state != nullptr && state->owners->len == 0 && !g_hash_table_contains (sink->waiting, cleared))
        g_hash_table_remove (sink->topics, cleared);
    }
    send_waiting (sink);
    break;
  }
  case Note::RETAINED:
    if (is_status_topic (sink, message.text.c_str ()) ||
        g_hash_table_contains (sink->topics, message.text.c_str ()))
      break;
    /* Left by an earlier run: nothing of ours holds it. */
    hold_topic (sink, message.text, 0);
    release_topic (sink, message.text, 0);
    break;
  }
}

gboolean drain_inbox (gpointer data)
{
  MqttSink *sink = static_cast<MqttSink *> (data);
  g_mutex_lock (&sink->lock);
  GQueue *messages = sink->inbox;
  sink->inbox = g_queue_new ();
  sink->inbox_source = 0;
  g_mutex_unlock (&sink->lock);
  while (!g_queue_is_empty (messages)) {
    Message *message = static_cast<Message *> (g_queue_pop_head (messages));
    handle (sink, *message);
    delete message;
  }
  g_queue_free (messages);
  return G_SOURCE_REMOVE;
}

void post (MqttSink *sink, Note note, int mid, std::string text, bool transport)
{
  Message *message = new Message{note, mid, std::move (text), transport};
  g_mutex_lock (&sink->lock);
  g_queue_push_tail (sink->inbox, message);
  if (sink->inbox_source == 0) {
    GSource *source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_DEFAULT);
    g_source_set_callback (source, drain_inbox, sink, nullptr);
    sink->inbox_source = g_source_attach (source, sink->context);
    g_source_unref (source);
  }
  g_mutex_unlock (&sink->lock);
}

void delete_event_state (gpointer data) { delete static_cast<EventState *> (data); }

} // namespace

MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer)
{
  g_return_val_if_fail (producer != nullptr, nullptr);
  (void) mosquitto_lib_init ();
  MqttSink *sink = new MqttSink{};
  sink->config = config;
  sink->status_topic = config.url.prefix + "/" + kStatusLevel;
  sink->where =
      (config.url.host.find (':') != std::string::npos ? "[" + config.url.host + "]" : config.url.host) +
      ":" + std::to_string (config.url.port);
  sink->producer = producer;
  sink->context = g_main_context_ref_thread_default ();
  sink->events = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, delete_event_state);
  sink->topics = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, topic_state_free);
  sink->unacked = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, g_free);
  sink->waiting = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  sink->logged = Link::CONNECTING;
  g_mutex_init (&sink->lock);
  g_cond_init (&sink->wake);
  sink->inbox = g_queue_new ();

  std::string client_id =
      config.client_id.empty () ? mqtt_default_client_id (config.url.prefix) : config.client_id;
  sink->mosq = mosquitto_new (client_id.c_str (), true, sink);
  (void) mosquitto_threaded_set (sink->mosq, true);
  /* The window is ours: libmosquitto sends it all without waiting for acknowledgements. */
  (void) mosquitto_max_inflight_messages_set (sink->mosq, kWindow);
  /* Small messages, each awaited: without this, Nagle's algorithm holds them back. */
  (void) mosquitto_int_option (sink->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set (sink->mosq, on_connect);
  mosquitto_publish_callback_set (sink->mosq, on_publish);
  mosquitto_message_callback_set (sink->mosq, on_message);
  mosquitto_log_callback_set (sink->mosq, on_log);
  (void) mosquitto_will_set (sink->mosq, sink->status_topic.c_str (), strlen (kOffline), kOffline, kQos,
                             true);
  if (!config.url.user.empty ())
    (void) mosquitto_username_pw_set (sink->mosq, config.url.user.c_str (),
                                      config.password.empty () ? nullptr : config.password.c_str ());
  if (config.url.tls) {
    if (config.ca_file.empty ())
      (void) mosquitto_int_option (sink->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    else
      (void) mosquitto_tls_set (sink->mosq, config.ca_file.c_str (), nullptr, nullptr, nullptr, nullptr);
  }
  /* The password stays in libmosquitto only. */
  std::fill (sink->config.password.begin (), sink->config.password.end (), '\0');
  sink->config.password.clear ();

  event_producer_set_sink (producer, on_record, sink);
  sink->thread = g_thread_new ("mqtt", run_connection, sink);
  return sink;
}

namespace {

gboolean on_close_deadline (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

} // namespace

void mqtt_sink_free (MqttSink *sink)
{
  if (sink == nullptr)
    return;
  event_producer_set_sink (sink->producer, nullptr, nullptr);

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
  g_mutex_lock (&sink->lock);
  sink->stopping = TRUE;
  g_cond_broadcast (&sink->wake);
  g_mutex_unlock (&sink->lock);
  (void) mosquitto_disconnect (sink->mosq);

  g_mutex_lock (&sink->lock);
  gint64 until = g_get_monotonic_time () + kCloseWaitUs;
  while (!sink->thread_done && g_cond_wait_until (&sink->wake, &sink->lock, until))
    ;
  gboolean done = sink->thread_done;
  if (sink->inbox_source != 0) {
    GSource *source = g_main_context_find_source_by_id (sink->context, sink->inbox_source);
    if (source != nullptr)
      g_source_destroy (source);
    sink->inbox_source = 0;
  }
  g_mutex_unlock (&sink->lock);
  if (!done) {
    /* Stuck in a name lookup or a TCP connect: the process is ending, so it is left to it. */
    g_warning ("the connection thread did not stop in time");
    return;
  }
  g_thread_join (sink->thread);

  mosquitto_destroy (sink->mosq);
  (void) mosquitto_lib_cleanup ();
  while (!g_queue_is_empty (sink->inbox))
    delete static_cast<Message *> (g_queue_pop_head (sink->inbox));
  g_queue_free (sink->inbox);
  g_hash_table_unref (sink->events);
  g_hash_table_unref (sink->topics);
  g_hash_table_unref (sink->unacked);
  g_hash_table_unref (sink->waiting);
  g_mutex_clear (&sink->lock);
  g_cond_clear (&sink->wake);
  g_main_context_unref (sink->context);
  delete sink;
}
