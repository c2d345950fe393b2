/* The MQTT event sink: a producer's records published to a broker after ONVIF's event broker, a
 * property's state retained on a topic of its own and a notice sent when it happens, with an
 * availability topic. */
#pragma once

#include "event_producer.h"
#include "mqtt_config.h"

#include <functional>

typedef struct _MqttSink MqttSink;

/* How the sink has the current record of declared events handed to it again, through the producer's
 * sink: every one (a new connection), or one by id (a state that waited its turn). */
struct MqttSinkReplay {
  std::function<void ()> all;
  std::function<void (int id)> one;
};

/* Becomes the producer's sink and connects in a thread of its own; state changes are handled on the
 * thread-default main context of the caller. Every new connection replays every event; "online"
 * follows once all of it is sent. NULL with error set when libmosquitto refuses a setting. */
MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer, MqttSinkReplay replay,
                         GError **error);
/* The connection's state, for a status line: "connected to HOST:PORT", ... */
const std::string &mqtt_sink_state (MqttSink *sink);
/* Publishes "offline", waits a moment for what is unacknowledged, disconnects and stops. NULL is
 * accepted. */
void mqtt_sink_free (MqttSink *sink);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MqttSink, mqtt_sink_free)
