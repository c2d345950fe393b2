/* The MQTT event sink: every record of a producer published to a broker as retained ONVIF property
 * state, one topic per declared event, with an availability topic. */
#pragma once

#include "event_producer.h"
#include "mqtt_config.h"

#include <string>

/* One topic level for text from outside: '%', '/', '+', '#', control characters and bytes of invalid
 * UTF-8 become %XX, so that the level can neither split, match as a wildcard nor equal another's. */
std::string mqtt_topic_level (const char *text);

/* The topic that a record's event has under prefix: the topic names, the Source item values, then
 * the Data items that carry their value's nice name; nice names stand for values where they apply. */
std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record);

/* The retained payload: "Topic", "UtcTime", "PropertyOperation", "Source" and "Data", values as
 * text. */
std::string mqtt_event_payload (const EventRecord *record);

typedef struct _MqttSink MqttSink;

/* Becomes the producer's sink and connects in a thread of its own; state changes are handled on the
 * thread-default main context of the caller. */
MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer);
/* Publishes "offline", waits a moment for what is unacknowledged, disconnects and stops. NULL is
 * accepted. */
void mqtt_sink_free (MqttSink *sink);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MqttSink, mqtt_sink_free)
