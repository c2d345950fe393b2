/* Where and as what a record is published: its topic levels, its event's topic and its payload. */
#pragma once

#include "event_producer.h"

#include <string>

/* PREFIX/status: the runner's own topic, "online" or "offline"; no event has it. */
constexpr char kMqttStatusLevel[] = "status";

/* One topic level for text from outside: '%', '/', '+', '#', control characters and bytes of invalid
 * UTF-8 become %XX, so that the level can neither split, match as a wildcard nor equal another's. */
std::string mqtt_topic_level (const char *text);

/* The topic that a record's event has under prefix: the topic names, the Source item values, then
 * the Data items that carry their value's nice name; nice names stand for values where they apply.
 * Empty when one of them is empty (a Source item without a value): no level could give it back. */
std::string mqtt_event_topic (const std::string &prefix, const EventRecord *record);

/* The retained payload: "Topic", "UtcTime", "PropertyOperation", "Source" and "Data", values as
 * text. */
std::string mqtt_event_payload (const EventRecord *record);
