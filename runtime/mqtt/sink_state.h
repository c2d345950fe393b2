/* The MQTT sink's state, shared by its files (each one job of it), and the functions they call of
 * each other. All of it lives on the main context, where the link hands over what the broker says. */
#pragma once

#include "discovery.h"
#include "held_messages.h"
#include "mqtt_link.h"
#include "mqtt_sink.h"
#include "topic_filter.h"
#include "topic_table.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

constexpr const char kOnline[] = "online";
constexpr const char kOffline[] = "offline";

/* The sink's life. Every change goes through set_life:
 *   CONNECTING -CONNECTED-> REPLAYING -all of the state out-> ONLINE ("online" published)
 *   REPLAYING, ONLINE -connection lost-> CONNECTING
 *   CONNECTING -stop-> CLOSED
 *   REPLAYING, ONLINE -stop-> DRAINING -"offline" published-> CLOSING -all acknowledged, the
 *   deadline or the connection lost-> CLOSED
 * Nothing is published but in REPLAYING, ONLINE and DRAINING, "online" only from REPLAYING, and
 * nothing leaves the last three but forward: "offline" is the last word. */
enum class SinkLife { CONNECTING, REPLAYING, ONLINE, DRAINING, CLOSING, CLOSED };

/* What a message is: a change, of which every one counts, or a state, of which only the latest. */
enum class Kind { CHANGE, STATE };

struct _MqttSink {
  std::string prefix;
  TopicFilter filter;
  std::string status_topic;
  std::string where; /* the broker of the last connection, for log lines */
  int qos;
  EventProducer *producer;
  MqttSinkReplay replay;
  GMainContext *context;
  MqttLink *link;
  SinkLife life;

  GHashTable *events; /* GINT_TO_POINTER (id) -> TopicState * of the event's topic */
  TopicTable topics;
  GHashTable *unpublishable; /* GINT_TO_POINTER (id) of the events whose topic cannot be: said once */
  GHashTable *refused;   /* GINT_TO_POINTER (id) of the events whose state the broker refuses: said once */
  std::string refusal;   /* why the broker refused the last message refused */
  TopicState *granted;   /* the topic whose state was asked of the producer anew: it goes as it comes */
  HeldMessages held;     /* by libmosquitto, of this connection (QoS 1 and 2) */
  GHashTable *clears;    /* GINT_TO_POINTER (mid) -> TopicState *, the clears held of this connection */
  gboolean woken;        /* the link was told of this turn's first message */
  gboolean unsent;       /* messages were published in this turn since */
  std::vector<int> acks; /* taken from the link; reused */
  std::string topic;     /* a topic in full; reused */
  guint untaken;         /* messages published since the acknowledgements were last taken */
  GSource *turn_source;  /* clears, sends what waits and the discovery config, once the turn is over */
  int scan;              /* the retained messages under the prefix being asked for, or 0 */
  gboolean behind;       /* changes wait for the broker to catch up */
  gboolean said_offline; /* the stop's "offline" was taken: else the will says it */

  /* Home Assistant's discovery, when asked for. */
  gboolean discovery;
  DiscoveryDevice device;
  std::unordered_map<int, DiscoveryEntity> entities; /* by event id: its binary sensor, if it has one */
  gboolean discovery_changed;                        /* the entities may differ from those announced */
  gboolean discovery_resend;                         /* sent even when they do not */
  std::map<std::string, DiscoveryEntity> offered;    /* by state topic, as the broker was last told */
  std::set<std::string> stale;                       /* component ids of a config an earlier run left */
  /* By state topic: the entities gone for good (of an earlier run: with no name), kept in the
   * retained config as removed until Home Assistant, started again, has been made to remove them
   * too: one that was away when they went drops only what it saw since it started. */
  std::map<std::string, DiscoveryEntity> gone;
  gboolean home_assistant_started; /* its birth message came: the gone ones are to be removed there */
  /* A connection began: a birth that came while away was lost (it is not retained), so the gone
   * ones are removed there once more, but kept, since Home Assistant may be down just now. */
  gboolean connection_began;
};

/* sink_life.cpp: the connection's start with its scan, what the link says, the announcement. */
void set_life (MqttSink *sink, SinkLife life);
inline gboolean sink_connected (const MqttSink *sink)
{
  return sink->life == SinkLife::REPLAYING || sink->life == SinkLife::ONLINE ||
         sink->life == SinkLife::DRAINING || sink->life == SinkLife::CLOSING;
}
/* Whether anything may be published now. */
inline gboolean sink_publishing (const MqttSink *sink)
{
  return sink->life == SinkLife::REPLAYING || sink->life == SinkLife::ONLINE ||
         sink->life == SinkLife::DRAINING;
}
void maybe_announce (MqttSink *sink);
void sink_handle (const MqttLinkMessage &message, gpointer data);
/* A topic under the prefix as the topics keep it; NULL for another. */
const char *relative (MqttSink *sink, const std::string &topic);
/* The topic in full (valid until the next call). */
const char *absolute (MqttSink *sink, const TopicState *state);

/* pacing.cpp: publishing, the acknowledgements and the bound. */
MqttPublish publish (MqttSink *sink, const char *topic, const std::string *payload, bool retain,
                     TopicState *cleared);
void process_acks (MqttSink *sink);
void take_acks (MqttSink *sink);
void arm_wake (MqttSink *sink);
gboolean may_send (MqttSink *sink, Kind kind);
void fall_behind (MqttSink *sink);
gboolean caught_up (MqttSink *sink);
void send_published (MqttSink *sink);

/* topic_sending.cpp: a topic's state or clear, now or in its turn. */
void offer_topic (MqttSink *sink, TopicState *state, Kind kind, const EventRecord *record);
void put_topic (MqttSink *sink, TopicState *state, const EventRecord *record);
void clear_later (MqttSink *sink, TopicState *state);
void send_waiting (MqttSink *sink);
void send_notice (MqttSink *sink, int id, const std::string &topic, const std::string &payload);

/* discovery_offer.cpp: Home Assistant's config as the entities stand; the config that the broker
 * retains, read back on a connection. */
void send_discovery (MqttSink *sink);
void read_retained_config (MqttSink *sink, const std::string &payload);

/* turn_end.cpp: what is done once the turn of the main loop is over. */
void end_turn (MqttSink *sink);
GSource *turn_source_new (MqttSink *sink);

/* record_routing.cpp: the producer's records to topics, through the filter. */
void on_record (const EventRecord *record, gpointer data);

/* stop_drain.cpp: the stop's last messages. */
void drain_for_stop (MqttSink *sink);
