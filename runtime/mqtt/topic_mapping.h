/* Where and as what a record is published: ONVIF's mapping of events onto a broker, its topic and
 * its JSON payload. */
#pragma once

#include "event_producer.h"

#include <string>

/* PREFIX/status: the runner's own topic, "online" or "offline"; no event has it, since every event's
 * topic goes on with the payload prefix. */
constexpr char kMqttStatusLevel[] = "status";
/* The payload prefix of events with a JSON payload: PREFIX/onvif-ej/... */
constexpr char kMqttPayloadPrefix[] = "onvif-ej";
/* The alias of ONVIF's own topic namespace, which topics leave out. */
constexpr char kMqttOnvifNameSpace[] = "tns1";

/* One topic level for text from outside: '%', '/', '+', '#', '&', control characters and bytes of
 * invalid UTF-8 become %XX, so that the level can neither split, match as a wildcard, stand for the
 * start of the Source values nor equal another's. */
std::string mqtt_topic_level (const char *text);

/* A value as ONVIF's SimpleItem Value attribute would hold it: text, "true" or "false", or the
 * number; empty without a value. */
std::string mqtt_item_text (const EventItem &item);

/* The topic of the record's event under prefix: PREFIX/onvif-ej/LocalTopic/&SVALUE/SVALUE... The
 * LocalTopic is the topic's levels, each with its namespace alias (alias:Name) unless it is ONVIF's
 * own; then the values of the Source items, in declaration order. A property's Data items fixed at
 * declaration (given a value and no value callback) tell apart the events that share a topic and
 * Source (one per reason), so their values follow the Source values. Empty when a name or one of
 * those values is empty (a Source item without a value): no level could give it back. */
std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record);

/* ONVIF's JSON payload: "UtcTime" (for a property the time of its last change, for a notice the time
 * it happened), then "Source" and "Data", every value as text. */
std::string mqtt_event_payload (const EventRecord *record);
