/* What a broker's limits (from its CONNACK) decide on our side, as pure functions. */
#pragma once

#include <cstdint>

/* MQTT 5's receive maximum when the CONNACK gives none. */
inline constexpr uint32_t kMqttDefaultReceiveMaximum = 65535;

/* How many messages go out unacknowledged: the caller's window, or the broker's receive maximum
 * when smaller (0: none, as over MQTT 3.1.1). */
uint32_t mqtt_send_window (uint32_t window, uint32_t receive_maximum);

/* Whether the acknowledgements may be read a moment late, one wake of the thread for many: some
 * are awaited, none held back for want of them (no more outstanding than the send window), nobody
 * waits for them, and no subscription waits for its answer. */
bool mqtt_acks_may_wait (int64_t outstanding, uint32_t send_window, bool someone_waits, int answers_due);

/* The size of a PUBLISH packet as MQTT counts it: its fixed header, the remaining length's own
 * bytes, the topic with its length, the packet id (QoS 1 and 2), the properties' length (MQTT 5,
 * none sent) and the payload. UINT64_MAX beyond the largest remaining length MQTT can say. */
uint64_t mqtt_publish_packet_size (uint64_t topic_length, uint64_t payload_length, int qos, bool v5);
