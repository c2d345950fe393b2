/* The broker's receive maximum and maximum packet size, applied. */
#include "link_limits.h"

#include <algorithm>

namespace {

/* The largest remaining length a variable byte integer holds (four bytes). */
constexpr uint64_t kMaxRemainingLength = 268435455;

unsigned variable_byte_length (uint64_t value)
{
  // Seven bits of the value go in each byte, so 127 takes one and 128 two; 0 still takes one.
  unsigned bytes = 1;
  while (value >= 128) {
    value /= 128;
    bytes++;
  }
  return bytes;
}

} // namespace

uint32_t mqtt_send_window (uint32_t window, uint32_t receive_maximum)
{
  // Zero must not reach the min, which would close the window altogether.
  return receive_maximum == 0 ? window : std::min (window, receive_maximum);
}

bool mqtt_acks_may_wait (int64_t outstanding, uint32_t send_window, bool someone_waits, int answers_due)
{
  return outstanding > 0 && outstanding <= static_cast<int64_t> (send_window) && !someone_waits &&
         answers_due <= 0;
}

uint64_t mqtt_publish_packet_size (uint64_t topic_length, uint64_t payload_length, int qos, bool v5)
{
  // Each length is checked alone first, so that the sum below cannot wrap around.
  if (topic_length > kMaxRemainingLength || payload_length > kMaxRemainingLength)
    return UINT64_MAX;
  // Topic 10, payload 100, QoS 1 over MQTT 5: 2 + 10 + 2 + 1 + 100 = 115, and 117 with the header.
  const uint64_t remaining = 2 + topic_length + (qos > 0 ? 2 : 0) + (v5 ? 1 : 0) + payload_length;
  if (remaining > kMaxRemainingLength)
    return UINT64_MAX;
  return 1 + variable_byte_length (remaining) + remaining;
}
