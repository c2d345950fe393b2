/* The connection to the broker. A thread of its own drives libmosquitto (connecting blocks on name
 * lookups) and hands what the broker says back to the main context through one ordered queue;
 * publishing is done from the main context. The acknowledgements, the bulk of what the broker says,
 * are gathered per turn of the thread's loop and wake the main context only when it asked. */
#include "mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

constexpr int kKeepAliveSeconds = 30;
/* The bound of the random wait before the next attempt doubles from the first to the last. */
constexpr gint64 kFirstBoundUs = 250 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kLastBoundUs = 15 * G_TIME_SPAN_SECOND;
/* A TCP connection not made by then is given up: with its SYNs dropped the kernel would go on
 * trying for minutes. */
constexpr gint64 kTcpTimeoutUs = 10 * G_TIME_SPAN_SECOND;
/* A broker that took the TCP connection and has not answered (TLS and CONNACK) by then is given up:
 * libmosquitto alone would wait one and a half keep-alives. */
constexpr gint64 kAnswerTimeoutUs = 5 * G_TIME_SPAN_SECOND;
/* What the stop waits for the thread to see it. */
constexpr gint64 kStopWaitUs = 300 * G_TIME_SPAN_MILLISECOND;
/* While nothing but acknowledgements is awaited they are read this long after they could be, with
 * whatever comes meanwhile: one wake of the thread for many. */
constexpr int kAckDelayMs = 10;

constexpr char kSystemCaFolder[] = "/etc/ssl/certs";

/* What was last said of a broker. */
struct Said {
  std::string reason;
  bool lost = false; /* that the connection to it was lost */
};

/* DOWNGRADED: the broker speaks MQTT 3.1.1 only; tried again at once in it. */
enum class Outcome { LOST, FAILED, DOWNGRADED, STOPPED };

} // namespace

struct _MqttLink {
  std::vector<MqttBroker> brokers;
  std::vector<std::string> names; /* of the brokers, for log lines */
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
  std::vector<int> acks; /* not taken yet */
  size_t wake_at;        /* an ACKED message is due once this many wait; 0: none */

  /* Written by the main context, read by the thread. */
  int poke;                       /* an eventfd: something to send */
  std::atomic<guint64> published; /* messages libmosquitto took */
  std::atomic<guint64> acked;     /* of them, acknowledged (written by the thread) */
  std::atomic<int> answers_due;   /* subscriptions and unsubscriptions not answered yet */
  std::atomic<bool> waiting_acks; /* the main context asked for a word on acknowledgements */
  guint64 sent_mark;              /* published as of the last word to send (main context only) */
  guint window;
  gboolean stopping;
  gboolean thread_done;
  GThread *thread;
  std::string listened; /* the topic of mqtt_link_listen, under lock */

  /* Thread only. */
  std::vector<int> turn_acks; /* of this turn of the loop */
  gint64 last_io_us;          /* when the socket was last written or read (accepted connections) */
  std::string last_error;     /* libmosquitto's last error line (TLS details), under lock */
  bool accepted;              /* the broker accepted this connection */
  bool refused;               /* the broker refused it (and that was said) */
  bool downgrade;             /* it refused MQTT 5 */
  std::string tls_error; /* set before the thread starts: TLS could not be set up, so no connection is made */
  size_t current;        /* the broker of this attempt */
  /* By broker: MQTT 5, whose acknowledgements say whether the broker took a message, until the
   * broker refuses it for 3.1.1. */
  std::vector<int> protocols;

  /* Main context only. */
  std::map<std::string, Said> said; /* by broker name, since the last connection */
  bool said_refusal;                /* that the broker refused a message, on this connection */
  std::string state;
};

namespace {

/* ---- main context side ---- */

/* One line per change of the connection's state: a retry that fails as the last one at that broker
 * did, or for the network's reason after a lost connection to it was said, says nothing. A
 * connection begins anew. */
void note_state (MqttLink *link, const MqttLinkMessage &message)
{
  const char *broker = message.broker.c_str ();
  switch (message.note) {
  case MqttLinkNote::CONNECTED:
    g_message ("connected to %s", broker);
    link->said.clear ();
    link->said_refusal = false;
    link->state = "connected to " + message.broker;
    break;
  case MqttLinkNote::LOST:
    g_warning ("connection to %s lost: %s; reconnecting", broker, message.text.c_str ());
    link->said[message.broker] = {message.text, true};
    link->state = "connection to " + message.broker + " lost: " + message.text + "; reconnecting";
    break;
  case MqttLinkNote::REFUSED:
  case MqttLinkNote::FAILED: {
    std::string reason = message.note == MqttLinkNote::REFUSED
                             ? "the broker refused the connection: " + message.text
                             : message.text;
    link->state = "cannot connect to " + message.broker + ": " + reason + "; retrying";
    Said &said = link->said[message.broker];
    if (said.lost ? message.transport : said.reason == reason)
      break;
    g_warning ("cannot connect to %s: %s; retrying", broker, reason.c_str ());
    said = {reason, false};
    break;
  }
  case MqttLinkNote::ACKED:
    /* An access control list, most likely: said once, since every later message is refused too. */
    if (!message.text.empty () && !link->said_refusal) {
      g_warning ("%s refused a message: %s", message.broker.c_str (), message.text.c_str ());
      link->said_refusal = true;
    }
    break;
  case MqttLinkNote::RETAINED:
  case MqttLinkNote::SCANNED:
  case MqttLinkNote::MESSAGE:
    break;
  }
}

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
    note_state (link, *message);
    link->func (*message, link->user_data);
    delete message;
  }
  g_queue_free (messages);
  return G_SOURCE_REMOVE;
}

/* ---- thread side ---- */

/* Under lock. */
void post_locked (MqttLink *link, MqttLinkMessage *message)
{
  g_queue_push_tail (link->inbox, message);
  if (link->inbox_source == 0) {
    GSource *source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_DEFAULT);
    g_source_set_callback (source, drain_inbox, link, nullptr);
    link->inbox_source = g_source_attach (source, link->context);
    g_source_unref (source);
  }
}

void post (MqttLink *link, MqttLinkNote note, int mid, std::string text, bool transport = false,
           std::string broker = "", std::string payload = std::string (), bool retained = false)
{
  MqttLinkMessage *message = new MqttLinkMessage{
      note, mid, std::move (text), transport, std::move (payload), retained, std::move (broker)};
  g_mutex_lock (&link->lock);
  post_locked (link, message);
  g_mutex_unlock (&link->lock);
}

/* The acknowledgements of one turn of the loop, in one go; a word to the main context only when it
 * asked for one. */
void hand_over_acks (MqttLink *link)
{
  if (link->turn_acks.empty ())
    return;
  g_mutex_lock (&link->lock);
  link->acks.insert (link->acks.end (), link->turn_acks.begin (), link->turn_acks.end ());
  if (link->wake_at != 0 && link->acks.size () >= link->wake_at) {
    link->wake_at = 0;
    post_locked (link, new MqttLinkMessage{MqttLinkNote::ACKED, 0, "", false, "", false, ""});
  }
  g_mutex_unlock (&link->lock);
  link->turn_acks.clear ();
}

bool is_transport_error (int rc)
{
  return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN ||
         rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_UNKNOWN;
}

/* libmosquitto's texts, some of them sentences, as a part of one of our lines. */
std::string clause (const char *text)
{
  std::string clause = text;
  if (!clause.empty () && clause.back () == '.')
    clause.pop_back ();
  return clause;
}

void on_connect (struct mosquitto *mosq, void *data, int rc, int, const mosquitto_property *)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  /* What libmosquitto sends of QoS 0 and had not sent is gone with the last connection. */
  if (link->qos == 0)
    link->acked.store (link->published.load ());
  link->answers_due.store (0);
  /* libmosquitto formats a line for every message while a log function is set: it is wanted only for
   * what goes wrong in making the connection (TLS), not once the broker has answered. */
  mosquitto_log_callback_set (mosq, nullptr);
  const bool v5 = link->protocols[link->current] == MQTT_PROTOCOL_V5;
  if (rc == 0) {
    link->accepted = true;
    post (link, MqttLinkNote::CONNECTED, 0, "", false, link->names[link->current]);
  } else if (v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
    link->downgrade = true;
  } else {
    link->refused = true;
    post (link, MqttLinkNote::REFUSED, 0,
          clause (v5 ? mosquitto_reason_string (rc) : mosquitto_connack_string (rc)), false,
          link->names[link->current]);
  }
}

/* A reason code of 0x80 or more: the broker did not take the message (MQTT 5 only). */
void on_publish (struct mosquitto *, void *data, int mid, int rc, const mosquitto_property *)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  link->turn_acks.push_back (mid);
  link->acked.fetch_add (1);
  if (rc >= 0x80)
    post (link, MqttLinkNote::ACKED, 0, mosquitto_reason_string (rc), false, link->names[link->current]);
}

void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  g_mutex_lock (&link->lock);
  const bool listened = link->listened == message->topic;
  g_mutex_unlock (&link->lock);
  if (listened)
    post (link, MqttLinkNote::MESSAGE, 0, message->topic, false, "",
          std::string (static_cast<const char *> (message->payload), message->payloadlen), message->retain);
  else if (message->retain && message->payloadlen > 0)
    post (link, MqttLinkNote::RETAINED, 0, message->topic, false, "",
          std::string (static_cast<const char *> (message->payload), message->payloadlen), true);
}

void on_subscribe (struct mosquitto *, void *data, int, int, const int *)
{
  static_cast<MqttLink *> (data)->answers_due.fetch_sub (1);
}

void on_unsubscribe (struct mosquitto *, void *data, int mid)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  link->answers_due.fetch_sub (1);
  post (link, MqttLinkNote::SCANNED, mid, "");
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

std::string seconds (gint64 span) { return std::to_string (span / G_TIME_SPAN_SECOND) + " s"; }

gboolean tcp_is_up (MqttLink *link)
{
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  return getpeername (mosquitto_socket (link->mosq), reinterpret_cast<struct sockaddr *> (&peer), &length) ==
         0;
}

/* Hangs up on a broker that did not answer in time: the socket shut down, libmosquitto notices it
 * and closes it, so that no half-made connection lingers through the wait. */
void give_up (MqttLink *link)
{
  (void) shutdown (mosquitto_socket (link->mosq), SHUT_RDWR);
  (void) mosquitto_loop (link->mosq, 0, 1);
}

/* Wakes the thread: something to send, or the stop. */
void poke (MqttLink *link)
{
  const guint64 one = 1;
  (void) !write (link->poke, &one, sizeof one);
}

/* One turn of the loop: waits for the socket (to read when read_now, to write what libmosquitto
 * holds), for the main context's word or for timeout_ms, then has libmosquitto do what is due without
 * waiting: on an accepted connection what goes out first, then what came, then the keep-alive; while
 * connecting its whole loop, which also makes the TLS connection. The thread never waits in
 * libmosquitto's own select, whose wake-up bytes (one per packet queued) it leaves unread: the main
 * context's word stands for them, one per turn of its own. */
int loop_turn (MqttLink *link, int timeout_ms, bool read_now, int *saved_errno)
{
  const int sock = mosquitto_socket (link->mosq);
  if (sock < 0)
    return MOSQ_ERR_NO_CONN;
  struct pollfd fds[2] = {{sock, 0, 0}, {link->poke, POLLIN, 0}};
  fds[0].events =
      static_cast<short> ((read_now ? POLLIN : 0) | (mosquitto_want_write (link->mosq) ? POLLOUT : 0));
  if (poll (fds, 2, timeout_ms) < 0 && errno != EINTR) {
    *saved_errno = errno;
    return MOSQ_ERR_ERRNO;
  }
  guint64 pokes;
  if ((fds[1].revents & POLLIN) != 0)
    (void) !read (link->poke, &pokes, sizeof pokes);
  int rc = MOSQ_ERR_SUCCESS;
  if (!link->accepted) {
    rc = mosquitto_loop (link->mosq, 0, 1);
    link->last_io_us = g_get_monotonic_time ();
  } else {
    const bool write = mosquitto_want_write (link->mosq);
    const bool read = !read_now || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (write)
      rc = mosquitto_loop_write (link->mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && read)
      rc = mosquitto_loop_read (link->mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_loop_misc (link->mosq);
    if (write || read)
      link->last_io_us = g_get_monotonic_time ();
  }
  *saved_errno = errno;
  return rc;
}

/* Whether only acknowledgements of what went out are awaited, no more than the window holds and
 * nobody waiting for them: then they are read kAckDelayMs after they could be, or whenever the
 * thread wakes to send anyway, one wake of the thread for many of them. */
bool acks_may_wait (MqttLink *link)
{
  const gint64 outstanding =
      static_cast<gint64> (link->published.load ()) - static_cast<gint64> (link->acked.load ());
  return outstanding > 0 && outstanding <= static_cast<gint64> (link->window) &&
         !link->waiting_acks.load () && link->answers_due.load () <= 0;
}

/* One connection to the broker at index, from the attempt to its loss. */
Outcome attempt (MqttLink *link, size_t index)
{
  if (is_stopping (link))
    return Outcome::STOPPED;
  g_mutex_lock (&link->lock);
  link->last_error.clear ();
  g_mutex_unlock (&link->lock);
  link->accepted = false;
  link->refused = false;
  link->downgrade = false;
  link->current = index;
  (void) mosquitto_int_option (link->mosq, MOSQ_OPT_PROTOCOL_VERSION, link->protocols[index]);
  const std::string &name = link->names[index];
  /* Without its TLS settings libmosquitto would connect in the clear. */
  if (!link->tls_error.empty ()) {
    post (link, MqttLinkNote::FAILED, 0, link->tls_error, false, name);
    return Outcome::FAILED;
  }
  /* Asynchronous: the TCP connection is made in the loop, where it can be given up. */
  const gint64 started = g_get_monotonic_time ();
  /* The clock is the system's: when a fleet's attempts came can be told across its runners. */
  g_debug ("connecting to %s (at %.6f s of the monotonic clock)", name.c_str (),
           static_cast<double> (started) / G_TIME_SPAN_SECOND);
  mosquitto_log_callback_set (link->mosq, on_log);
  int rc = mosquitto_connect_async (link->mosq, link->brokers[index].host.c_str (), link->brokers[index].port,
                                    kKeepAliveSeconds);
  int saved_errno = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    post (link, MqttLinkNote::FAILED, 0, failure_text (link, rc, saved_errno), is_transport_error (rc), name);
    return Outcome::FAILED;
  }
  gint64 answer_by = 0; /* once the TCP connection is made */
  for (;;) {
    /* Woken by what the broker sends, by what the main context queues and by the stop; while the
     * connection is made, also by its deadline; once it is, when the keep-alive is due (libmosquitto
     * looks after it only when its loop runs, to the second). */
    gint64 timeout_us =
        MAX (link->last_io_us + (kKeepAliveSeconds + 1) * G_TIME_SPAN_SECOND - g_get_monotonic_time (),
             100 * G_TIME_SPAN_MILLISECOND);
    bool read_now = true;
    if (!link->accepted && !link->refused && !link->downgrade) {
      gint64 now = g_get_monotonic_time ();
      if (answer_by == 0 && tcp_is_up (link))
        answer_by = now + kAnswerTimeoutUs;
      if (answer_by == 0 && now >= started + kTcpTimeoutUs) {
        give_up (link);
        post (link, MqttLinkNote::FAILED, 0, "no TCP connection within " + seconds (kTcpTimeoutUs), true,
              name);
        return Outcome::FAILED;
      }
      if (answer_by != 0 && now >= answer_by) {
        give_up (link);
        post (link, MqttLinkNote::FAILED, 0,
              "the broker took the TCP connection but did not answer within " + seconds (kAnswerTimeoutUs),
              false, name);
        return Outcome::FAILED;
      }
      timeout_us = (answer_by != 0 ? answer_by : started + kTcpTimeoutUs) - now;
    } else if (link->accepted && acks_may_wait (link)) {
      timeout_us = kAckDelayMs * G_TIME_SPAN_MILLISECOND;
      read_now = false;
    }
    rc =
        loop_turn (link, static_cast<int> (timeout_us / G_TIME_SPAN_MILLISECOND) + 1, read_now, &saved_errno);
    hand_over_acks (link);
    if (is_stopping (link))
      return Outcome::STOPPED;
    if (rc != MOSQ_ERR_SUCCESS)
      break;
  }
  if (link->accepted) {
    post (link, MqttLinkNote::LOST, 0, failure_text (link, rc, saved_errno), is_transport_error (rc), name);
    return Outcome::LOST;
  }
  if (link->downgrade) {
    link->protocols[index] = MQTT_PROTOCOL_V311;
    return Outcome::DOWNGRADED;
  }
  /* A refusal was said already. */
  if (!link->refused)
    post (link, MqttLinkNote::FAILED, 0, failure_text (link, rc, saved_errno), is_transport_error (rc), name);
  return Outcome::FAILED;
}

/* Full jitter: anywhere from at once to the bound. */
gint64 jittered (gint64 bound) { return g_random_int_range (0, static_cast<gint32> (bound) + 1); }

gpointer run_connection (gpointer data)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  const size_t count = link->brokers.size ();
  size_t next = 0;
  guint failures = 0; /* attempts since the last connection */
  gint64 bound = kFirstBoundUs;
  for (;;) {
    Outcome outcome = attempt (link, next);
    if (outcome == Outcome::STOPPED)
      break;
    if (outcome == Outcome::DOWNGRADED)
      continue;
    next = (next + 1) % count;
    if (outcome == Outcome::LOST) {
      failures = 0;
      bound = kFirstBoundUs;
    } else if (++failures % count != 0) {
      continue; /* the next broker of the round at once */
    }
    if (!wait_to_retry (link, jittered (bound)))
      break;
    bound = MIN (bound * 2, kLastBoundUs);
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
  g_return_val_if_fail (!config.url.brokers.empty (), nullptr);
  (void) mosquitto_lib_init ();
  MqttLink *link = new MqttLink{};
  link->brokers = config.url.brokers;
  for (const MqttBroker &broker : link->brokers)
    link->names.push_back (mqtt_broker_name (broker));
  link->protocols.assign (link->brokers.size (), MQTT_PROTOCOL_V5);
  link->state = "connecting to " + link->names.front ();
  link->qos = config.qos;
  link->func = func;
  link->user_data = user_data;
  link->context = g_main_context_ref_thread_default ();
  g_mutex_init (&link->lock);
  g_cond_init (&link->wake);
  link->inbox = g_queue_new ();
  link->poke = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  link->window = window;

  std::string client_id =
      config.client_id.empty () ? mqtt_default_client_id (config.url.prefix) : config.client_id;
  link->mosq = mosquitto_new (client_id.c_str (), true, link);
  (void) mosquitto_threaded_set (link->mosq, true);
  /* The window is the caller's: libmosquitto sends it all without waiting for acknowledgements. */
  (void) mosquitto_max_inflight_messages_set (link->mosq, window);
  /* Small messages, each awaited: without this, Nagle's algorithm holds them back. */
  (void) mosquitto_int_option (link->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set (link->mosq, on_connect);
  mosquitto_publish_v5_callback_set (link->mosq, on_publish);
  mosquitto_message_callback_set (link->mosq, on_message);
  mosquitto_subscribe_callback_set (link->mosq, on_subscribe);
  mosquitto_unsubscribe_callback_set (link->mosq, on_unsubscribe);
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

MqttPublish mqtt_link_publish (MqttLink *link, const char *topic, const std::string *payload, bool retain,
                               int *mid, std::string *reason)
{
  int length = payload != nullptr ? static_cast<int> (payload->size ()) : 0;
  int rc = mosquitto_publish (link->mosq, mid, topic, length, payload != nullptr ? payload->data () : "",
                              link->qos, retain);
  /* Without a connection libmosquitto keeps a message of QoS 1 or 2 all the same, and sends it once
   * connected. */
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && link->qos > 0)) {
    link->published.fetch_add (1);
    return MqttPublish::TAKEN;
  }
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
    g_debug ("publish to %s failed: %s", topic, mosquitto_strerror (rc));
    return MqttPublish::GONE;
  }
  *reason = clause (mosquitto_strerror (rc));
  g_debug ("publish to %s refused: %s", topic, reason->c_str ());
  return MqttPublish::REFUSED;
}

void mqtt_link_send (MqttLink *link)
{
  /* With the window full before these (QoS 1 and 2), they wait in libmosquitto for acknowledgements,
   * which wake the thread anyway. Acknowledgements of these may have come already. */
  const gint64 before = static_cast<gint64> (link->sent_mark) - static_cast<gint64> (link->acked.load ());
  link->sent_mark = link->published.load ();
  if (link->qos == 0 || before < static_cast<gint64> (link->window))
    poke (link);
}

void mqtt_link_take_acks (MqttLink *link, std::vector<int> &mids)
{
  g_mutex_lock (&link->lock);
  mids.insert (mids.end (), link->acks.begin (), link->acks.end ());
  link->acks.clear ();
  link->wake_at = 0;
  link->waiting_acks.store (false);
  g_mutex_unlock (&link->lock);
}

gboolean mqtt_link_wake_after (MqttLink *link, guint count)
{
  g_mutex_lock (&link->lock);
  gboolean armed = count == 0 || link->acks.size () < count;
  link->wake_at = armed ? count : 0;
  link->waiting_acks.store (link->wake_at != 0);
  g_mutex_unlock (&link->lock);
  /* Read at once from now on. */
  if (link->wake_at != 0)
    poke (link);
  return armed;
}

int mqtt_link_ask_retained (MqttLink *link, const std::string &filter)
{
  /* The retained messages come before the unsubscription is acknowledged, and the broker handles
   * both before the messages that follow. */
  int mid = 0;
  link->answers_due.fetch_add (2);
  const bool asked = mosquitto_subscribe (link->mosq, nullptr, filter.c_str (), 0) == MOSQ_ERR_SUCCESS &&
                     mosquitto_unsubscribe (link->mosq, &mid, filter.c_str ()) == MOSQ_ERR_SUCCESS;
  poke (link);
  return asked ? mid : 0;
}

void mqtt_link_listen (MqttLink *link, const std::string &topic)
{
  g_mutex_lock (&link->lock);
  link->listened = topic;
  g_mutex_unlock (&link->lock);
  link->answers_due.fetch_add (1);
  (void) mosquitto_subscribe (link->mosq, nullptr, topic.c_str (), 0);
  poke (link);
}

const std::string &mqtt_link_state (MqttLink *link) { return link->state; }

gboolean mqtt_link_stop (MqttLink *link)
{
  g_mutex_lock (&link->lock);
  link->stopping = TRUE;
  g_cond_broadcast (&link->wake);
  g_mutex_unlock (&link->lock);
  (void) mosquitto_disconnect (link->mosq);
  poke (link);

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
  if (link->poke >= 0)
    close (link->poke);
  g_mutex_clear (&link->lock);
  g_cond_clear (&link->wake);
  g_main_context_unref (link->context);
  delete link;
}
