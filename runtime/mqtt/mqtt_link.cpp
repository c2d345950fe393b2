/* The connection to the broker. A thread of its own drives libmosquitto (connecting blocks on name
 * lookups) and hands what the broker says back to the main context through one ordered queue;
 * publishing is done from the main context. The acknowledgements, the bulk of what the broker says,
 * are gathered per turn of the thread's loop and wake the main context only when it asked. */
#include "link_private.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

/* The quark's name is spelt as it stands, not as an expression. */
/* clang-format off */
G_DEFINE_QUARK (mqtt-link-error-quark, mqtt_link_error)
/* clang-format on */

namespace {

/* What the stop waits for the thread to see it. */
constexpr auto kStopWait = std::chrono::milliseconds (300);

/* Whether the client object serves the connection that the main context heard of last. Under
 * client_lock, which the swap to a new object takes. */
bool serves_heard (MqttLink *link) { return link->heard != 0 && link->serving.load () == link->heard; }

gpointer run_connection (gpointer data)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  link_run_attempts (link);
  std::lock_guard<std::mutex> locked (link->lock);
  link->thread_done = true;
  link->wake.notify_all ();
  return nullptr;
}

/* What mqtt_link_new made, once the thread is gone or was never started. */
void destroy (MqttLink *link)
{
  if (link->mosq != nullptr)
    mosquitto_destroy (link->mosq);
  (void) mosquitto_lib_cleanup ();
  {
    std::lock_guard<std::mutex> locked (link->lock);
    link_detach_inbox_locked (link);
  }
  while (!g_queue_is_empty (link->inbox))
    delete static_cast<MqttLinkMessage *> (g_queue_pop_head (link->inbox));
  g_queue_free (link->inbox);
  if (link->poke >= 0)
    close (link->poke);
  g_main_context_unref (link->context);
  delete link;
}

} // namespace

MqttLink *mqtt_link_new (const MqttConfig &config, const std::string &will_topic, const char *will_payload,
                         guint window, MqttLinkFunc func, gpointer user_data, GError **error)
{
  g_return_val_if_fail (!config.url.brokers.empty (), nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);
  int rc = mosquitto_lib_init ();
  if (rc != MOSQ_ERR_SUCCESS) {
    g_set_error (error, MQTT_LINK_ERROR, rc, "libmosquitto cannot start: %s",
                 link_clause (mosquitto_strerror (rc)).c_str ());
    return nullptr;
  }
  MqttLink *link = new MqttLink{};
  link->brokers = config.url.brokers;
  for (const MqttBroker &broker : link->brokers)
    link->names.push_back (mqtt_broker_name (broker));
  link->protocols.assign (link->brokers.size (), MQTT_PROTOCOL_V5);
  link->state = "connecting to " + link->names.front ();
  link->qos = config.qos;
  link->window = window;
  link->func = func;
  link->user_data = user_data;
  link->context = g_main_context_ref_thread_default ();
  link->config = config;
  link->will = will_payload != nullptr;
  if (link->will) {
    link->will_topic = will_topic;
    link->will_payload = will_payload;
  }
  link->inbox = g_queue_new ();
  link->poke = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (link->poke < 0) {
    const int saved_errno = errno;
    g_set_error (error, MQTT_LINK_ERROR, MOSQ_ERR_ERRNO, "cannot make an eventfd: %s",
                 g_strerror (saved_errno));
    destroy (link);
    return nullptr;
  }
  link->mosq = link_client_new (link, error);
  if (link->mosq == nullptr) {
    destroy (link);
    return nullptr;
  }
  link->thread = g_thread_new ("mqtt", run_connection, link);
  return link;
}

MqttPublish mqtt_link_publish (MqttLink *link, const char *topic, const std::string *payload, bool retain,
                               int *mid, std::string *reason)
{
  const size_t length = payload != nullptr ? payload->size () : 0;
  int rc;
  {
    std::lock_guard<std::mutex> locked (link->client_lock);
    if (!serves_heard (link)) {
      g_debug ("publish to %s not taken: the connection it was meant for is gone", topic);
      return MqttPublish::GONE;
    }
    /* libmosquitto checks the size too, but aborts at one size between its two checks. The limits
     * are those of the connection served. */
    const guint32 limit = link->maximum_packet_size.load ();
    const guint64 size = mqtt_publish_packet_size (strlen (topic), length, link->qos, link->v5.load ());
    if (limit != 0 && size > limit) {
      *reason =
          (size == UINT64_MAX ? std::string ("more than MQTT can carry") : std::to_string (size) + " bytes") +
          ", more than the broker's maximum packet size of " + std::to_string (limit);
      g_debug ("publish to %s refused: %s", topic, reason->c_str ());
      return MqttPublish::REFUSED;
    }
    rc = mosquitto_publish (link->mosq, mid, topic, static_cast<int> (length),
                            payload != nullptr ? payload->data () : "", link->qos, retain);
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && link->qos > 0))
      link->published.fetch_add (1);
  }
  /* On a connection gone before the thread noticed, libmosquitto keeps a message of QoS 1 or 2 all
   * the same: it goes with the object, as what was held does. */
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && link->qos > 0))
    return MqttPublish::TAKEN;
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
    g_debug ("publish to %s failed: %s", topic, mosquitto_strerror (rc));
    return MqttPublish::GONE;
  }
  *reason = link_clause (mosquitto_strerror (rc));
  g_debug ("publish to %s refused: %s", topic, reason->c_str ());
  return MqttPublish::REFUSED;
}

int mqtt_link_ask_retained (MqttLink *link, const std::string &filter)
{
  /* The retained messages come before the unsubscription is acknowledged, and the broker handles
   * both before the messages that follow. The answers are counted before they are asked for, since
   * they may come before the call returns. */
  int mid = 0;
  std::unique_lock<std::mutex> locked (link->client_lock);
  if (!serves_heard (link))
    return 0;
  link->answers_due.fetch_add (2);
  if (mosquitto_subscribe (link->mosq, nullptr, filter.c_str (), 0) != MOSQ_ERR_SUCCESS) {
    link->answers_due.fetch_sub (2);
    return 0;
  }
  if (mosquitto_unsubscribe (link->mosq, &mid, filter.c_str ()) != MOSQ_ERR_SUCCESS) {
    link->answers_due.fetch_sub (1);
    mid = 0;
  }
  locked.unlock ();
  link_poke (link);
  return mid;
}

void mqtt_link_listen (MqttLink *link, const std::string &topic)
{
  {
    std::lock_guard<std::mutex> locked (link->lock);
    link->listened = topic;
  }
  int rc;
  {
    std::lock_guard<std::mutex> locked (link->client_lock);
    if (!serves_heard (link))
      return; /* the next connection listens again */
    link->answers_due.fetch_add (1);
    rc = mosquitto_subscribe (link->mosq, nullptr, topic.c_str (), 0);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    /* The connection went away under us: the next one listens again. */
    link->answers_due.fetch_sub (1);
    g_debug ("subscription to %s failed: %s", topic.c_str (), mosquitto_strerror (rc));
    return;
  }
  link_poke (link);
}

const std::string &mqtt_link_state (MqttLink *link) { return link->state; }

gboolean mqtt_link_stop (MqttLink *link, gboolean with_will)
{
  {
    std::lock_guard<std::mutex> locked (link->lock);
    link->stopping = true;
    link->wake.notify_all ();
  }
  /* A clean DISCONNECT drops the will: only once the goodbye is known to be with the broker.
   * MQTT 3.1.1 has no way to ask for the will but to leave without a word, which the thread does
   * as it stops. NO_CONN when there is no connection: nothing to say goodbye to. */
  {
    std::lock_guard<std::mutex> locked (link->client_lock);
    if (!with_will)
      (void) mosquitto_disconnect (link->mosq);
    else if (link->v5.load ())
      (void) mosquitto_disconnect_v5 (link->mosq, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
  }
  link_poke (link);

  bool done;
  {
    std::unique_lock<std::mutex> locked (link->lock);
    done = link->wake.wait_for (locked, kStopWait, [link] { return link->thread_done; });
    link_detach_inbox_locked (link);
  }
  if (!done) {
    g_warning ("the connection thread did not stop in time");
    return FALSE;
  }
  g_thread_join (link->thread);
  return TRUE;
}

void mqtt_link_free (MqttLink *link) { destroy (link); }
