/* The connection to the broker. A thread of its own drives libmosquitto (connecting blocks on name
 * lookups and TLS) and hands what the broker says back to the main context through one ordered
 * queue; publishing is done from the main context. */
#include "mqtt_link.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr gint64 kFirstRetryUs = 250 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kLastRetryUs = 15 * G_TIME_SPAN_SECOND;
/* What the stop waits for the thread to see it. */
constexpr gint64 kStopWaitUs = 300 * G_TIME_SPAN_MILLISECOND;
constexpr int kLoopTimeoutMs = 100;
constexpr char kSystemCaFolder[] = "/etc/ssl/certs";

} // namespace

struct _MqttLink {
  std::string host;
  int port;
  int qos;
  MqttLinkFunc func;
  gpointer user_data;
  GMainContext *context;
  struct mosquitto *mosq;

  /* Shared with the thread, under lock. */
  GMutex lock;
  GCond wake;
  GQueue *inbox; /* MqttLinkMessage * */
  guint inbox_source;
  gboolean stopping;
  gboolean thread_done;
  GThread *thread;
  std::string listened; /* the topic of mqtt_link_listen, under lock */

  /* Thread only. */
  std::string last_error; /* libmosquitto's last error line (TLS details), under lock */
  bool accepted;          /* the broker accepted this connection */
  bool refused;           /* the broker refused it (and that was said) */
  std::string tls_error; /* set before the thread starts: TLS could not be set up, so no connection is made */
};

namespace {

/* ---- main context side ---- */

gboolean drain_inbox (gpointer data)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  g_mutex_lock (&link->lock);
  GQueue *messages = link->inbox;
  link->inbox = g_queue_new ();
  link->inbox_source = 0;
  g_mutex_unlock (&link->lock);
  while (!g_queue_is_empty (messages)) {
    MqttLinkMessage *message = static_cast<MqttLinkMessage *> (g_queue_pop_head (messages));
    link->func (*message, link->user_data);
    delete message;
  }
  g_queue_free (messages);
  return G_SOURCE_REMOVE;
}

/* ---- thread side ---- */

void post (MqttLink *link, MqttLinkNote note, int mid, std::string text, bool transport = false,
           std::string payload = std::string (), bool retained = false)
{
  MqttLinkMessage *message =
      new MqttLinkMessage{note, mid, std::move (text), transport, std::move (payload), retained};
  g_mutex_lock (&link->lock);
  g_queue_push_tail (link->inbox, message);
  if (link->inbox_source == 0) {
    GSource *source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_DEFAULT);
    g_source_set_callback (source, drain_inbox, link, nullptr);
    link->inbox_source = g_source_attach (source, link->context);
    g_source_unref (source);
  }
  g_mutex_unlock (&link->lock);
}

bool is_transport_error (int rc)
{
  return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN ||
         rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_UNKNOWN;
}

/* libmosquitto's texts are sentences with a period; in our lines other words follow them. */
std::string clause (const char *text)
{
  std::string clause = text;
  if (!clause.empty () && clause.back () == '.')
    clause.pop_back ();
  return clause;
}

void on_connect (struct mosquitto *, void *data, int rc)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  if (rc == 0) {
    link->accepted = true;
    post (link, MqttLinkNote::CONNECTED, 0, "");
  } else {
    link->refused = true;
    post (link, MqttLinkNote::REFUSED, 0, clause (mosquitto_connack_string (rc)));
  }
}

void on_publish (struct mosquitto *, void *data, int mid)
{
  post (static_cast<MqttLink *> (data), MqttLinkNote::ACKED, mid, "");
}

void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  g_mutex_lock (&link->lock);
  const bool listened = link->listened == message->topic;
  g_mutex_unlock (&link->lock);
  if (listened)
    post (link, MqttLinkNote::MESSAGE, 0, message->topic, false,
          std::string (static_cast<const char *> (message->payload), message->payloadlen), message->retain);
  else if (message->retain && message->payloadlen > 0)
    post (link, MqttLinkNote::RETAINED, 0, message->topic, false,
          std::string (static_cast<const char *> (message->payload), message->payloadlen), true);
}

void on_unsubscribe (struct mosquitto *, void *data, int mid)
{
  post (static_cast<MqttLink *> (data), MqttLinkNote::SCANNED, mid, "");
}

void on_log (struct mosquitto *, void *data, int level, const char *text)
{
  if (level != MOSQ_LOG_ERR)
    return;
  MqttLink *link = static_cast<MqttLink *> (data);
  g_mutex_lock (&link->lock);
  link->last_error = text;
  g_mutex_unlock (&link->lock);
}

/* A client key that needs a passphrase is refused: without this OpenSSL would ask for it on the
 * terminal, and a daemon has none. */
int no_passphrase (char *, int, int, void *) { return 0; }

std::string failure_text (MqttLink *link, int rc, int saved_errno)
{
  if (rc == MOSQ_ERR_ERRNO)
    return g_strerror (saved_errno);
  std::string text = clause (mosquitto_strerror (rc));
  g_mutex_lock (&link->lock);
  if (rc == MOSQ_ERR_TLS && !link->last_error.empty ())
    text += " (" + link->last_error + ")";
  g_mutex_unlock (&link->lock);
  return text;
}

/* Waits before the next attempt; FALSE once the link stops. */
gboolean wait_to_retry (MqttLink *link, gint64 delay)
{
  gint64 until = g_get_monotonic_time () + delay;
  g_mutex_lock (&link->lock);
  while (!link->stopping && g_cond_wait_until (&link->wake, &link->lock, until))
    ;
  gboolean go_on = !link->stopping;
  g_mutex_unlock (&link->lock);
  return go_on;
}

gboolean is_stopping (MqttLink *link)
{
  g_mutex_lock (&link->lock);
  gboolean stopping = link->stopping;
  g_mutex_unlock (&link->lock);
  return stopping;
}

gpointer run_connection (gpointer data)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  gint64 delay = kFirstRetryUs;
  while (!is_stopping (link)) {
    g_mutex_lock (&link->lock);
    link->last_error.clear ();
    g_mutex_unlock (&link->lock);
    link->accepted = false;
    link->refused = false;
    int rc = MOSQ_ERR_TLS;
    int saved_errno = 0;
    /* Without its TLS settings libmosquitto would connect in the clear. */
    if (link->tls_error.empty ()) {
      rc = mosquitto_connect (link->mosq, link->host.c_str (), link->port, kKeepAliveSeconds);
      saved_errno = errno;
    }
    if (!link->tls_error.empty ()) {
      post (link, MqttLinkNote::FAILED, 0, link->tls_error);
    } else if (rc != MOSQ_ERR_SUCCESS) {
      post (link, MqttLinkNote::FAILED, 0, failure_text (link, rc, saved_errno), is_transport_error (rc));
    } else {
      while (!is_stopping (link)) {
        rc = mosquitto_loop (link->mosq, kLoopTimeoutMs, 1);
        saved_errno = errno;
        if (rc != MOSQ_ERR_SUCCESS)
          break;
      }
      if (is_stopping (link))
        break;
      /* A refusal was said already. */
      if (!link->refused)
        post (link, MqttLinkNote::LOST, 0, failure_text (link, rc, saved_errno), is_transport_error (rc));
      if (link->accepted)
        delay = kFirstRetryUs;
    }
    if (!wait_to_retry (link, delay))
      break;
    delay = MIN (delay * 2, kLastRetryUs);
  }
  g_mutex_lock (&link->lock);
  link->thread_done = TRUE;
  g_cond_broadcast (&link->wake);
  g_mutex_unlock (&link->lock);
  return nullptr;
}

} // namespace

MqttLink *mqtt_link_new (const MqttConfig &config, const std::string &will_topic, const char *will_payload,
                         guint window, MqttLinkFunc func, gpointer user_data)
{
  (void) mosquitto_lib_init ();
  MqttLink *link = new MqttLink{};
  link->host = config.url.host;
  link->port = config.url.port;
  link->qos = config.qos;
  link->func = func;
  link->user_data = user_data;
  link->context = g_main_context_ref_thread_default ();
  g_mutex_init (&link->lock);
  g_cond_init (&link->wake);
  link->inbox = g_queue_new ();

  std::string client_id =
      config.client_id.empty () ? mqtt_default_client_id (config.url.prefix) : config.client_id;
  link->mosq = mosquitto_new (client_id.c_str (), true, link);
  (void) mosquitto_threaded_set (link->mosq, true);
  /* The window is the caller's: libmosquitto sends it all without waiting for acknowledgements. */
  (void) mosquitto_max_inflight_messages_set (link->mosq, window);
  /* Small messages, each awaited: without this, Nagle's algorithm holds them back. */
  (void) mosquitto_int_option (link->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set (link->mosq, on_connect);
  mosquitto_publish_callback_set (link->mosq, on_publish);
  mosquitto_message_callback_set (link->mosq, on_message);
  mosquitto_unsubscribe_callback_set (link->mosq, on_unsubscribe);
  mosquitto_log_callback_set (link->mosq, on_log);
  (void) mosquitto_will_set (link->mosq, will_topic.c_str (), static_cast<int> (strlen (will_payload)),
                             will_payload, link->qos, true);
  if (!config.url.user.empty ())
    (void) mosquitto_username_pw_set (link->mosq, config.url.user.c_str (),
                                      config.password.empty () ? nullptr : config.password.c_str ());
  if (config.url.tls) {
    if (config.ca_file.empty ())
      (void) mosquitto_int_option (link->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    const bool cert = !config.cert_file.empty ();
    if (!config.ca_file.empty () || cert) {
      /* libmosquitto takes a client certificate only beside a CA file or folder: without a CA file,
       * the system's folder, whose certificates it loads anyway. */
      const char *ca_file = config.ca_file.empty () ? nullptr : config.ca_file.c_str ();
      int rc = mosquitto_tls_set (link->mosq, ca_file, ca_file == nullptr ? kSystemCaFolder : nullptr,
                                  cert ? config.cert_file.c_str () : nullptr,
                                  cert ? config.key_file.c_str () : nullptr, no_passphrase);
      /* The files were readable when the configuration was read: they went since. */
      if (rc != MOSQ_ERR_SUCCESS)
        link->tls_error = std::string ("the TLS files cannot be used: ") + mosquitto_strerror (rc);
    }
  }

  link->thread = g_thread_new ("mqtt", run_connection, link);
  return link;
}

gboolean mqtt_link_publish (MqttLink *link, const std::string &topic, const std::string *payload, bool retain,
                            int *mid)
{
  int length = payload != nullptr ? static_cast<int> (payload->size ()) : 0;
  int rc = mosquitto_publish (link->mosq, mid, topic.c_str (), length,
                              payload != nullptr ? payload->data () : "", link->qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    g_debug ("publish to %s failed: %s", topic.c_str (), mosquitto_strerror (rc));
    return FALSE;
  }
  return TRUE;
}

int mqtt_link_ask_retained (MqttLink *link, const std::string &filter)
{
  /* The retained messages come before the unsubscription is acknowledged, and the broker handles
   * both before the messages that follow. */
  int mid = 0;
  if (mosquitto_subscribe (link->mosq, nullptr, filter.c_str (), 0) != MOSQ_ERR_SUCCESS ||
      mosquitto_unsubscribe (link->mosq, &mid, filter.c_str ()) != MOSQ_ERR_SUCCESS)
    return 0;
  return mid;
}

void mqtt_link_listen (MqttLink *link, const std::string &topic)
{
  g_mutex_lock (&link->lock);
  link->listened = topic;
  g_mutex_unlock (&link->lock);
  (void) mosquitto_subscribe (link->mosq, nullptr, topic.c_str (), 0);
}

gboolean mqtt_link_stop (MqttLink *link)
{
  g_mutex_lock (&link->lock);
  link->stopping = TRUE;
  g_cond_broadcast (&link->wake);
  g_mutex_unlock (&link->lock);
  (void) mosquitto_disconnect (link->mosq);

  g_mutex_lock (&link->lock);
  gint64 until = g_get_monotonic_time () + kStopWaitUs;
  while (!link->thread_done && g_cond_wait_until (&link->wake, &link->lock, until))
    ;
  gboolean done = link->thread_done;
  if (link->inbox_source != 0) {
    GSource *source = g_main_context_find_source_by_id (link->context, link->inbox_source);
    if (source != nullptr)
      g_source_destroy (source);
    link->inbox_source = 0;
  }
  g_mutex_unlock (&link->lock);
  if (!done) {
    g_warning ("the connection thread did not stop in time");
    return FALSE;
  }
  g_thread_join (link->thread);
  return TRUE;
}

void mqtt_link_free (MqttLink *link)
{
  mosquitto_destroy (link->mosq);
  (void) mosquitto_lib_cleanup ();
  while (!g_queue_is_empty (link->inbox))
    delete static_cast<MqttLinkMessage *> (g_queue_pop_head (link->inbox));
  g_queue_free (link->inbox);
  g_mutex_clear (&link->lock);
  g_cond_clear (&link->wake);
  g_main_context_unref (link->context);
  delete link;
}
