/* What libmosquitto calls on the connection thread: the CONNACK with the broker's limits, the
 * acknowledgements, the messages that come, the answers to subscriptions, and its error lines. */
#include "link_private.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace {

/* The broker's limits for this connection, before CONNECTED says that it is up. */
void keep_limits (MqttLink *link, bool v5, const mosquitto_property *properties)
{
  uint16_t receive_maximum = 0;
  uint32_t maximum_packet_size = 0;
  if (v5) {
    /* Absent: the protocol's default, and no limit on the size. */
    if (mosquitto_property_read_int16 (properties, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum, false) ==
        nullptr)
      receive_maximum = kMqttDefaultReceiveMaximum;
    if (mosquitto_property_read_int32 (properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maximum_packet_size,
                                       false) == nullptr)
      maximum_packet_size = 0;
  }
  link->v5.store (v5);
  link->receive_maximum.store (receive_maximum);
  link->maximum_packet_size.store (maximum_packet_size);
}

void on_connect (struct mosquitto *mosq, void *data, int rc, int, const mosquitto_property *properties)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  link->answers_due.store (0);
  /* libmosquitto formats a line for every message while a log function is set: it is wanted only for
   * what goes wrong in making the connection (TLS), not once the broker has answered. */
  mosquitto_log_callback_set (mosq, nullptr);
  const bool v5 = link->protocols[link->current] == MQTT_PROTOCOL_V5;
  if (rc == 0) {
    link->accepted = true;
    keep_limits (link, v5, properties);
    link->serving.store (++link->connections);
    link_post (link, MqttLinkNote::CONNECTED, 0, "", false, link->names[link->current]);
  } else if (v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
    link->downgrade = true;
  } else {
    link->refused = true;
    link_post (link, MqttLinkNote::REFUSED, 0,
               link_clause (v5 ? mosquitto_reason_string (rc) : mosquitto_connack_string (rc)), false,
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
    link_post (link, MqttLinkNote::ACKED, 0, mosquitto_reason_string (rc), false, link->names[link->current]);
}

void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  bool listened;
  {
    std::lock_guard<std::mutex> locked (link->lock);
    listened = link->listened == message->topic;
  }
  if (listened)
    link_post (link, MqttLinkNote::MESSAGE, 0, message->topic, false, "",
               std::string (static_cast<const char *> (message->payload), message->payloadlen),
               message->retain);
  else if (message->retain && message->payloadlen > 0)
    link_post (link, MqttLinkNote::RETAINED, 0, message->topic, false, "",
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
  link_post (link, MqttLinkNote::SCANNED, mid, "");
}

void on_log (struct mosquitto *, void *data, int level, const char *text)
{
  if (level != MOSQ_LOG_ERR)
    return;
  MqttLink *link = static_cast<MqttLink *> (data);
  std::lock_guard<std::mutex> locked (link->lock);
  link->last_error = text;
}

} // namespace

void link_set_callbacks (struct mosquitto *mosq)
{
  mosquitto_connect_v5_callback_set (mosq, on_connect);
  mosquitto_publish_v5_callback_set (mosq, on_publish);
  mosquitto_message_callback_set (mosq, on_message);
  mosquitto_subscribe_callback_set (mosq, on_subscribe);
  mosquitto_unsubscribe_callback_set (mosq, on_unsubscribe);
}

void link_watch_log (MqttLink *link) { mosquitto_log_callback_set (link->mosq, on_log); }
