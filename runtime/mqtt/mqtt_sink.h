/* The MQTT event sink: every record of a producer published to a broker as retained ONVIF property
 * state, one topic per declared event, with an availability topic. */
#pragma once

#include "event_producer.h"

#include <string>

/* The environment variable that may hold the broker password. */
#define CORVANE_MQTT_PASSWORD_ENV "CORVANE_MQTT_PASSWORD"

struct MqttUrl {
  bool tls = false;
  std::string user; /* empty: none */
  std::string host; /* without brackets for IPv6 */
  int port = 0;
  std::string prefix; /* one or more topic levels, no wildcard, no empty level */
};

/* mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://...; the message never repeats the URL, which might
 * carry a secret. */
gboolean mqtt_url_parse (const char *text, MqttUrl &url, GError **error);

/* One topic level for text from outside: '%', '/', '+', '#', control characters and bytes of invalid
 * UTF-8 become %XX, so that the level can neither split, match as a wildcard nor equal another's. */
std::string mqtt_topic_level (const char *text);

/* The topic that a record's event has under prefix: the topic names, the Source item values, then
 * the Data items that carry their value's nice name; nice names stand for values where they apply. */
std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record);

/* The retained payload: "Topic", "UtcTime", "PropertyOperation", "Source" and "Data", values as
 * text. */
std::string mqtt_event_payload (const EventRecord *record);

struct MqttConfig {
  MqttUrl url;
  std::string ca_file;   /* mqtts: the CA certificates; empty: the system's */
  std::string password;  /* empty: none */
  std::string client_id; /* empty: derived from the host name and the prefix */
};

typedef struct _MqttSink MqttSink;

/* Becomes the producer's sink and connects in a thread of its own; state changes are handled on the
 * thread-default main context of the caller. */
MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer);
/* Publishes "offline", waits a moment for what is unacknowledged, disconnects and stops. NULL is
 * accepted. */
void mqtt_sink_free (MqttSink *sink);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (MqttSink, mqtt_sink_free)
