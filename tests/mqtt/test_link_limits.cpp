/* What the broker's limits decide: the send window against its receive maximum, when the
 * acknowledgements may be read late, and a PUBLISH packet's size as MQTT counts it. */
#include "link_limits.h"

#include <gtest/gtest.h>

namespace {

TEST (LinkLimits, ReadsAcknowledgementsLateOnlyWhileNothingWaitsForThem)
{
  struct Case {
    int64_t outstanding;
    uint32_t window, receive_maximum; /* receive maximum 0: none (MQTT 3.1.1) */
    bool someone_waits;
    int answers_due;
    bool may_wait;
  };
  const Case cases[] = {
      {0, 256, 20, false, 0, false},   /* nothing awaited */
      {1, 256, 20, false, 0, true},
      {20, 256, 20, false, 0, true},
      /* More than the broker lets fly: libmosquitto holds the rest until these are read. */
      {21, 256, 20, false, 0, false},
      {2, 256, 1, false, 0, false},
      {1, 256, 1, false, 0, true},
      {256, 256, 65535, false, 0, true},
      {257, 256, 65535, false, 0, false},
      {256, 256, 0, false, 0, true},
      {257, 256, 0, false, 0, false},
      {5, 256, 20, true, 0, false},    /* the main context asked for a word */
      {5, 256, 20, false, 1, false},   /* a subscription waits for its answer */
      {5, 256, 20, false, -1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (::testing::Message () << c.outstanding << " out, window " << c.window << ", receive maximum "
                                        << c.receive_maximum << ", waits " << c.someone_waits << ", answers "
                                        << c.answers_due);
    EXPECT_EQ (mqtt_acks_may_wait (c.outstanding, mqtt_send_window (c.window, c.receive_maximum),
                                   c.someone_waits, c.answers_due),
               c.may_wait);
  }
}

TEST (LinkLimits, CountsAPublishPacketAsMqttDoes)
{
  struct Case {
    uint64_t topic, payload;
    int qos;
    bool v5;
    uint64_t size;
  };
  const Case cases[] = {
      /* 1 fixed header, 1 remaining length, 2 + 1 topic, 0 payload; MQTT 5: 1 property length. */
      {1, 0, 0, false, 5},
      {1, 0, 0, true, 6},
      {1, 0, 1, true, 8}, /* and a packet id */
      {1, 0, 2, false, 7},
      /* The remaining length takes a second byte at 128. */
      {6, 116, 1, true, 129},
      {6, 117, 1, true, 131},
      {6, 169, 1, true, 183},
      {6, 171, 0, true, 183},
      /* A third at 16384, a fourth at 2097152. */
      {10, 16384 - 15, 1, true, 1 + 3 + 16384},
      {10, 2097152 - 15, 1, true, 1 + 4 + 2097152},
      /* The largest remaining length, and one beyond it. */
      {1, 268435455 - 6, 1, true, 268435455 + 5},
      {1, 268435455 - 5, 1, true, UINT64_MAX},
      {UINT64_MAX / 2, UINT64_MAX / 2, 1, true, UINT64_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (::testing::Message () << c.topic << "+" << c.payload << " qos " << c.qos << " v5 " << c.v5);
    EXPECT_EQ (mqtt_publish_packet_size (c.topic, c.payload, c.qos, c.v5), c.size);
  }
}

} // namespace
