/* The connection to the broker: a thread of its own drives libmosquitto and hands what the broker
 * says to the main context, in order. */
#pragma once

#include "mqtt_config.h"

#include <glib.h>

#include <string>
#include <vector>

/* What the thread hands to the main context. ACKED: as many acknowledgements wait to be taken as
 * mqtt_link_wake_after asked for, or the broker refused a message (its reason in text). */
enum class MqttLinkNote { CONNECTED, REFUSED, FAILED, LOST, ACKED, RETAINED, SCANNED, MESSAGE };

struct MqttLinkMessage {
  MqttLinkNote note;
  int mid; /* SCANNED: the scan done */
  /* The reason (ACKED: why the broker refused the message), or the topic of a retained message or of
   * a MESSAGE */
  std::string text;
  bool transport; /* the reason is the network's (refused, unreachable, reset), not TLS or the broker's */
  std::string payload; /* RETAINED, MESSAGE */
  bool retained;       /* the broker kept it, it was not just sent */
  std::string broker;  /* CONNECTED, REFUSED, FAILED, LOST, a refusing ACKED: the broker's name, as log
                        * lines give it */
};

typedef void (*MqttLinkFunc) (const MqttLinkMessage &message, gpointer user_data);

typedef struct _MqttLink MqttLink;

#define MQTT_LINK_ERROR (mqtt_link_error_quark ())
GQuark mqtt_link_error_quark (void);

/* Connects to the brokers of the URL in turn, in a thread of its own: a lost or failed connection
 * goes on to the next one; after a lost connection, and after each round of the list that found
 * no broker, it waits a random time up to a bound that doubles from 0.25 s to 15 s (full jitter: a
 * fleet does not knock again all at once). Speaks MQTT 5 to a broker that does (its
 * acknowledgements tell a refused message), else 3.1.1. Says one line per change of the
 * connection's state, and one when the broker refuses a message.
 * func gets every message on the thread-default main context of the caller. The will is retained;
 * with will_payload NULL there is none (will_topic is not used). At most window messages are sent
 * unacknowledged, fewer when the broker's receive maximum is smaller. The password is handed to
 * libmosquitto only. NULL with error set (MQTT_LINK_ERROR, a libmosquitto error number) when
 * libmosquitto refuses a setting: the client id, the will, the account, the TLS files. */
MqttLink *mqtt_link_new (const MqttConfig &config, const std::string &will_topic, const char *will_payload,
                         guint window, MqttLinkFunc func, gpointer user_data, GError **error);

/* What became of a message handed to mqtt_link_publish. */
enum class MqttPublish {
  TAKEN,   /* libmosquitto keeps it until it is sent (QoS 0) or acknowledged, then its id is among the
            * acknowledgements; what a connection has not acknowledged when it goes is dropped with
            * it: every connection begins with nothing held */
  GONE,    /* not taken: the connection went away under us, or the one now up is not heard of yet
            * (its CONNECTED still waits); the next one begins anew */
  REFUSED, /* not taken, and no connection would take it (larger than the maximum packet size of the
            * broker's CONNACK, not valid UTF-8, a QoS the broker does not grant): the reason says
            * why */
};

/* Publishes with the configured QoS; a NULL payload clears the topic (retained). reason is set only
 * when REFUSED. Main context only. */
MqttPublish mqtt_link_publish (MqttLink *link, const char *topic, const std::string *payload, bool retain,
                               int *mid, std::string *reason);

/* Has the thread send what was published since the last call (one word for all of them). Main context
 * only. */
void mqtt_link_send (MqttLink *link);

/* Appends to mids the ids of the messages acknowledged (QoS 0: sent) since the last call, in the order
 * they came, a refused one too. The thread hands them over once per turn of its loop, without a word
 * to the main context, which takes them when it needs them. Main context only. */
void mqtt_link_take_acks (MqttLink *link, std::vector<int> &mids);

/* Asks for one ACKED message once count acknowledgements wait to be taken (0: none any more); a later
 * call, or taking them, replaces the request. FALSE when that many wait already: take them now. Main
 * context only. */
gboolean mqtt_link_wake_after (MqttLink *link, guint count);

/* Has the broker send what it retains under filter, as RETAINED messages, all of them before
 * anything published after this call is handled and before a SCANNED message with the id returned
 * (0: not asked, the connection went away under us). Main context only. */
int mqtt_link_ask_retained (MqttLink *link, const std::string &filter);

/* Subscribes to topic for as long as the connection lasts: what comes on it is a MESSAGE, retained or
 * not (never a RETAINED one). Main context only. */
void mqtt_link_listen (MqttLink *link, const std::string &topic);

/* The connection's state as the main context last heard it, for a status line: "connected to
 * HOST:PORT", "cannot connect to HOST:PORT: reason", ... Main context only. */
const std::string &mqtt_link_state (MqttLink *link);

/* Disconnects and waits a moment for the thread; the messages not yet handed over are dropped.
 * with_will: what the caller published last (its goodbye) may not have reached the broker, so the
 * connection ends in a way that has the broker publish the will (MQTT 5: a DISCONNECT that asks
 * for it; 3.1.1: none, the socket just closes); else a clean DISCONNECT, which drops it.
 * FALSE when the thread is stuck (in a name lookup): the process is ending, so it is left to it,
 * and neither the link nor the data of its func may be freed. */
gboolean mqtt_link_stop (MqttLink *link, gboolean with_will);

/* After mqtt_link_stop has returned TRUE. */
void mqtt_link_free (MqttLink *link);
