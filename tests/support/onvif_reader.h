/* An ONVIF consumer's reading of the events on a broker, written from ONVIF's grammar of the event
 * broker and knowing nothing of the runner: the topic PREFIX/onvif-ej/LocalTopic/&SVALUE/...,
 * split at "&", and the JSON payload of "UtcTime", "Source" and "Data", nothing else. */
#pragma once

#include "mqtt_subscriber.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct OnvifEvent {
  std::string prefix;                   /* the level before onvif-ej */
  std::vector<std::string> local_topic; /* each level as written, alias:Name or Name, percent-decoded */
  std::vector<std::string> values;      /* after "&": the Source values, then any that follow them */
  std::string utc_time;
  std::vector<std::pair<std::string, std::string>> source; /* in their order, values as text */
  std::vector<std::pair<std::string, std::string>> data;

  /* "Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure &1/3" */
  std::string where () const;
  /* "channel=1 | reason=3 disruption=false" */
  std::string state () const;
  /* The value of a Source or Data item, or empty. */
  std::string item (const std::string &name) const;
};

/* The event of one message; empty with why set when the topic or the payload is not ONVIF's: a
 * payload member other than the three, one missing or out of order, a time that is not ISO 8601, an
 * item that is no simple value, or Source values in the topic that are not those of the payload. */
std::optional<OnvifEvent> onvif_read (const std::string &topic, const std::string &payload, std::string &why);

/* What a consumer of +/onvif-ej/# holds now: the event of every topic by where (); a message it
 * cannot read goes to refused, "topic: why". */
std::map<std::string, OnvifEvent> onvif_events (const MqttConsumer &consumer,
                                                std::vector<std::string> &refused);
/* The same as where () to state (). */
std::map<std::string, std::string> onvif_states (const MqttConsumer &consumer,
                                                 std::vector<std::string> &refused);

/* The options of such a consumer, added to options. */
ConsumerOptions onvif_consumer_options (ConsumerOptions options = {});

} // namespace test_support
