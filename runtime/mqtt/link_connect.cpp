/* One connection to a broker, from the attempt to its loss: the TCP and answer timeouts, and the
 * thread's own poll loop around libmosquitto. */
#include "link_private.h"

#include <mosquitto.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kKeepAliveSeconds = 30;
/* A TCP connection not made by then is given up: with its SYNs dropped the kernel would go on
 * trying for minutes. */
constexpr gint64 kTcpTimeoutUs = 10 * G_TIME_SPAN_SECOND;
/* A broker that took the TCP connection and has not answered (TLS and CONNACK) by then is given up:
 * libmosquitto alone would wait one and a half keep-alives. */
constexpr gint64 kAnswerTimeoutUs = 5 * G_TIME_SPAN_SECOND;
/* While nothing but acknowledgements is awaited they are read this long after they could be, with
 * whatever comes meanwhile: one wake of the thread for many. */
constexpr int kAckDelayMs = 10;

bool is_transport_error (int rc)
{
  return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN ||
         rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_UNKNOWN;
}

std::string failure_text (MqttLink *link, int rc, int saved_errno)
{
  /* errno 0: a connection that the peer closed before a word, which libmosquitto says as ERRNO. */
  if (rc == MOSQ_ERR_ERRNO && saved_errno != 0)
    return g_strerror (saved_errno);
  if (rc == MOSQ_ERR_ERRNO)
    rc = MOSQ_ERR_CONN_LOST;
  std::string text = link_clause (mosquitto_strerror (rc));
  std::lock_guard<std::mutex> locked (link->lock);
  if (rc == MOSQ_ERR_TLS && !link->last_error.empty ())
    text += " (" + link->last_error + ")";
  return text;
}

std::string seconds (gint64 span) { return std::to_string (span / G_TIME_SPAN_SECOND) + " s"; }

bool tcp_is_up (MqttLink *link)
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

/* Until the broker answers: the deadline of this stage of the connection, or FALSE with the failure
 * posted when it passed. */
bool within_deadlines (MqttLink *link, const std::string &name, gint64 started, gint64 *answer_by,
                       gint64 *timeout_us)
{
  const gint64 now = g_get_monotonic_time ();
  if (*answer_by == 0 && tcp_is_up (link))
    *answer_by = now + kAnswerTimeoutUs;
  if (*answer_by == 0 && now >= started + kTcpTimeoutUs) {
    give_up (link);
    link_post (link, MqttLinkNote::FAILED, 0, "no TCP connection within " + seconds (kTcpTimeoutUs), true,
               name);
    return false;
  }
  if (*answer_by != 0 && now >= *answer_by) {
    give_up (link);
    link_post (link, MqttLinkNote::FAILED, 0,
               "the broker took the TCP connection but did not answer within " + seconds (kAnswerTimeoutUs),
               false, name);
    return false;
  }
  *timeout_us = (*answer_by != 0 ? *answer_by : started + kTcpTimeoutUs) - now;
  return true;
}

/* A new client object for this attempt, so that nothing of an earlier connection goes with it:
 * what the last one held is covered by the replay of every state that each connection begins with.
 * FALSE, said, when libmosquitto refuses it now (a TLS file gone since). */
bool renew_client (MqttLink *link, const std::string &name)
{
  g_autoptr (GError) error = nullptr;
  struct mosquitto *fresh = link_client_new (link, &error);
  if (fresh == nullptr) {
    link_post (link, MqttLinkNote::FAILED, 0, error->message, false, name);
    return false;
  }
  struct mosquitto *old;
  {
    std::lock_guard<std::mutex> locked (link->client_lock);
    old = link->mosq;
    link->mosq = fresh;
    link->serving.store (0);
    /* What the old one held is gone with it. */
    link->acked.store (link->published.load ());
    link->answers_due.store (0);
  }
  {
    /* Its acknowledgements not taken yet would name ids that the new object gives again. */
    std::lock_guard<std::mutex> locked (link->lock);
    link->acks.clear ();
  }
  link->turn_acks.clear ();
  mosquitto_destroy (old);
  return true;
}

} // namespace

std::string link_clause (const char *text)
{
  std::string clause = text;
  if (!clause.empty () && clause.back () == '.')
    clause.pop_back ();
  return clause;
}

void link_poke (MqttLink *link)
{
  const guint64 one = 1;
  (void) !write (link->poke, &one, sizeof one);
}

bool link_is_stopping (MqttLink *link)
{
  std::lock_guard<std::mutex> locked (link->lock);
  return link->stopping;
}

LinkOutcome link_attempt (MqttLink *link, size_t index)
{
  if (link_is_stopping (link))
    return LinkOutcome::STOPPED;
  {
    std::lock_guard<std::mutex> locked (link->lock);
    link->last_error.clear ();
  }
  link->accepted = false;
  link->refused = false;
  link->downgrade = false;
  link->current = index;
  const std::string &name = link->names[index];
  if (link->attempted && !renew_client (link, name))
    return LinkOutcome::FAILED;
  link->attempted = true;
  int rc = mosquitto_int_option (link->mosq, MOSQ_OPT_PROTOCOL_VERSION, link->protocols[index]);
  if (rc != MOSQ_ERR_SUCCESS) {
    link_post (link, MqttLinkNote::FAILED, 0, link_clause (mosquitto_strerror (rc)), false, name);
    return LinkOutcome::FAILED;
  }
  /* Asynchronous: the TCP connection is made in the loop, where it can be given up. */
  const gint64 started = g_get_monotonic_time ();
  /* The clock is the system's: when a fleet's attempts came can be told across its runners. */
  g_debug ("connecting to %s (at %.6f s of the monotonic clock)", name.c_str (),
           static_cast<double> (started) / G_TIME_SPAN_SECOND);
  link_watch_log (link);
  rc = mosquitto_connect_async (link->mosq, link->brokers[index].host.c_str (), link->brokers[index].port,
                                kKeepAliveSeconds);
  int saved_errno = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    link_post (link, MqttLinkNote::FAILED, 0, failure_text (link, rc, saved_errno), is_transport_error (rc),
               name);
    return LinkOutcome::FAILED;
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
      if (!within_deadlines (link, name, started, &answer_by, &timeout_us))
        return LinkOutcome::FAILED;
    } else if (link->accepted && link_acks_may_wait (link)) {
      timeout_us = kAckDelayMs * G_TIME_SPAN_MILLISECOND;
      read_now = false;
    }
    rc =
        loop_turn (link, static_cast<int> (timeout_us / G_TIME_SPAN_MILLISECOND) + 1, read_now, &saved_errno);
    link_hand_over_acks (link);
    if (link_is_stopping (link))
      return LinkOutcome::STOPPED;
    if (rc != MOSQ_ERR_SUCCESS)
      break;
  }
  if (link->accepted) {
    link->serving.store (0);
    link_post (link, MqttLinkNote::LOST, 0, failure_text (link, rc, saved_errno), is_transport_error (rc),
               name);
    return LinkOutcome::LOST;
  }
  if (link->downgrade) {
    link->protocols[index] = MQTT_PROTOCOL_V311;
    return LinkOutcome::DOWNGRADED;
  }
  /* A refusal was said already. */
  if (!link->refused)
    link_post (link, MqttLinkNote::FAILED, 0, failure_text (link, rc, saved_errno), is_transport_error (rc),
               name);
  return LinkOutcome::FAILED;
}
