/* The acknowledgements' hand-off: the thread gathers them per turn of its loop and hands them over
 * without a word unless the main context asked for one; the main context takes them when it needs
 * them. Both sides keep to the send window, the smaller of ours and the broker's receive maximum. */
#include "link_private.h"

guint32 link_window (MqttLink *link)
{
  /* The receive maximum bounds QoS 1 and 2 only. */
  return link->qos == 0 ? link->window : mqtt_send_window (link->window, link->receive_maximum.load ());
}

void link_hand_over_acks (MqttLink *link)
{
  if (link->turn_acks.empty ())
    return;
  {
    std::lock_guard<std::mutex> locked (link->lock);
    link->acks.insert (link->acks.end (), link->turn_acks.begin (), link->turn_acks.end ());
    if (link->wake_at != 0 && link->acks.size () >= link->wake_at) {
      link->wake_at = 0;
      link_post_locked (link, new MqttLinkMessage{MqttLinkNote::ACKED, 0, "", false, "", false, ""});
    }
  }
  link->turn_acks.clear ();
}

bool link_acks_may_wait (MqttLink *link)
{
  const gint64 outstanding =
      static_cast<gint64> (link->published.load ()) - static_cast<gint64> (link->acked.load ());
  return mqtt_acks_may_wait (outstanding, link_window (link), link->waiting_acks.load (),
                             link->answers_due.load ());
}

void mqtt_link_send (MqttLink *link)
{
  /* With the window full before these (QoS 1 and 2), they wait in libmosquitto for acknowledgements,
   * which wake the thread anyway. Acknowledgements of these may have come already. */
  const gint64 before = static_cast<gint64> (link->sent_mark) - static_cast<gint64> (link->acked.load ());
  link->sent_mark = link->published.load ();
  if (link->qos == 0 || before < static_cast<gint64> (link_window (link)))
    link_poke (link);
}

void mqtt_link_take_acks (MqttLink *link, std::vector<int> &mids)
{
  std::lock_guard<std::mutex> locked (link->lock);
  mids.insert (mids.end (), link->acks.begin (), link->acks.end ());
  link->acks.clear ();
  link->wake_at = 0;
  link->waiting_acks.store (false);
}

gboolean mqtt_link_wake_after (MqttLink *link, guint count)
{
  bool armed;
  {
    std::lock_guard<std::mutex> locked (link->lock);
    armed = count == 0 || link->acks.size () < count;
    link->wake_at = armed ? count : 0;
    link->waiting_acks.store (link->wake_at != 0);
  }
  /* Read at once from now on. */
  if (armed && count != 0)
    link_poke (link);
  return armed;
}
