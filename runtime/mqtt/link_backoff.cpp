/* The brokers tried in turn, and the random wait between rounds (full jitter: a fleet does not
 * knock again all at once). */
#include "link_private.h"

#include <chrono>

namespace {

/* The bound of the random wait before the next attempt doubles from the first to the last. */
constexpr gint64 kFirstBoundUs = 250 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kLastBoundUs = 15 * G_TIME_SPAN_SECOND;

/* Full jitter: anywhere from at once to the bound. */
gint64 jittered (gint64 bound) { return g_random_int_range (0, static_cast<gint32> (bound) + 1); }

/* Waits before the next attempt; false once the link stops. */
bool wait_to_retry (MqttLink *link, gint64 delay_us)
{
  const auto until = std::chrono::steady_clock::now () + std::chrono::microseconds (delay_us);
  std::unique_lock<std::mutex> locked (link->lock);
  link->wake.wait_until (locked, until, [link] { return link->stopping; });
  return !link->stopping;
}

} // namespace

void link_run_attempts (MqttLink *link)
{
  const size_t count = link->brokers.size ();
  size_t next = 0;
  guint failures = 0; /* attempts since the last connection */
  gint64 bound = kFirstBoundUs;
  for (;;) {
    LinkOutcome outcome = link_attempt (link, next);
    if (outcome == LinkOutcome::STOPPED)
      return;
    if (outcome == LinkOutcome::DOWNGRADED)
      continue;
    next = (next + 1) % count;
    if (outcome == LinkOutcome::LOST) {
      failures = 0;
      bound = kFirstBoundUs;
    } else if (++failures % count != 0) {
      continue; /* the next broker of the round at once */
    }
    if (!wait_to_retry (link, jittered (bound)))
      return;
    bound = MIN (bound * 2, kLastBoundUs);
  }
}
