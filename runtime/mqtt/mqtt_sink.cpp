/* The MQTT event sink: its making and its end. Its jobs are in files of their own (sink_state.h
 * names them): records are published as they come, straight to libmosquitto, in order; each topic
 * goes through the phases of topic_table.cpp, and the sink through the life of sink_state.h. */
#include "sink_state.h"
#include "topic_mapping.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* At most this many messages are sent unacknowledged (libmosquitto walks them on every
 * acknowledgement); libmosquitto keeps the next ones in order. */
constexpr guint kWindow = 256;

} // namespace

MqttSink *mqtt_sink_new (const MqttConfig &config, EventProducer *producer, MqttSinkReplay replay,
                         GError **error)
{
  g_return_val_if_fail (producer != nullptr, nullptr);
  g_return_val_if_fail (replay.all != nullptr && replay.one != nullptr, nullptr);
  MqttSink *sink = new MqttSink{};
  sink->prefix = config.url.prefix;
  sink->filter = config.filter;
  sink->status_topic = config.url.prefix + "/" + kMqttStatusLevel;
  sink->qos = config.qos;
  /* What the link says is handled on the context, once the sink is all set up. */
  sink->link = mqtt_link_new (config, sink->status_topic, kOffline, kWindow, sink_handle, sink, error);
  if (sink->link == nullptr) {
    delete sink;
    return nullptr;
  }
  sink->producer = producer;
  sink->replay = std::move (replay);
  sink->context = g_main_context_ref_thread_default ();
  sink->life = SinkLife::CONNECTING;
  sink->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  topic_table_init (&sink->topics);
  sink->unpublishable = g_hash_table_new (g_direct_hash, g_direct_equal);
  sink->refused = g_hash_table_new (g_direct_hash, g_direct_equal);
  sink->clears = g_hash_table_new (g_direct_hash, g_direct_equal);
  sink->discovery = !config.discovery_prefix.empty ();
  if (sink->discovery)
    sink->device = mqtt_discovery_device (config.discovery_prefix, config.url.prefix, sink->status_topic,
                                          kOnline, kOffline, config.qos);

  /* Last in the turn, with the event records. */
  sink->turn_source = turn_source_new (sink);
  (void) g_source_attach (sink->turn_source, sink->context);

  event_producer_set_sink (producer, on_record, sink);
  return sink;
}

const std::string &mqtt_sink_state (MqttSink *sink) { return mqtt_link_state (sink->link); }

void mqtt_sink_free (MqttSink *sink)
{
  if (sink == nullptr)
    return;
  drain_for_stop (sink);
  /* A thread that does not stop still hands its messages to the sink: both are left to the end of
   * the process. */
  /* Anything still held may be "offline" itself, or hold it back: the will says it then, as it does
   * when "offline" did not go (no connection heard of, or one whose CONNECTED still waits). */
  if (!mqtt_link_stop (sink->link, sink->held.count () > 0 || !sink->said_offline))
    return;
  mqtt_link_free (sink->link);

  g_hash_table_unref (sink->events);
  g_hash_table_unref (sink->unpublishable);
  g_hash_table_unref (sink->refused);
  g_hash_table_unref (sink->clears);
  topic_table_clear (&sink->topics);
  g_main_context_unref (sink->context);
  delete sink;
}
