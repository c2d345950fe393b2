/* What the connection thread hands to the main context, in one ordered queue, and the one line per
 * change of the connection's state that the main context says as it takes them. */
#include "link_private.h"

namespace {

/* One line per change of the connection's state: a retry that fails for a reason already said of
 * that broker, or for the network's reason after a lost connection to it was said, says nothing. A
 * refusal that shows one way or another by timing (TLS 1.3 tells a missing client certificate after
 * the handshake: as an alert or as a reset) is then two lines, not one per attempt. A connection
 * begins anew. */
void note_state (MqttLink *link, const MqttLinkMessage &message)
{
  const char *broker = message.broker.c_str ();
  switch (message.note) {
  case MqttLinkNote::CONNECTED:
    g_message ("connected to %s", broker);
    link->heard++;
    link->said.clear ();
    link->said_refusal = false;
    link->state = "connected to " + message.broker;
    break;
  case MqttLinkNote::LOST:
    g_warning ("connection to %s lost: %s; reconnecting", broker, message.text.c_str ());
    link->said[message.broker] = {{}, true};
    link->state = "connection to " + message.broker + " lost: " + message.text + "; reconnecting";
    break;
  case MqttLinkNote::REFUSED:
  case MqttLinkNote::FAILED: {
    std::string reason = message.note == MqttLinkNote::REFUSED
                             ? "the broker refused the connection: " + message.text
                             : message.text;
    link->state = "cannot connect to " + message.broker + ": " + reason + "; retrying";
    MqttLinkSaid &said = link->said[message.broker];
    if (said.lost ? message.transport : said.reasons.count (reason) > 0)
      break;
    g_warning ("cannot connect to %s: %s; retrying", broker, reason.c_str ());
    said.reasons.insert (reason);
    said.lost = false;
    break;
  }
  case MqttLinkNote::ACKED:
    /* An access control list, most likely: said once, since every later message is refused too. */
    if (!message.text.empty () && !link->said_refusal) {
      g_warning ("%s refused a message: %s", message.broker.c_str (), message.text.c_str ());
      link->said_refusal = true;
    }
    break;
  case MqttLinkNote::RETAINED:
  case MqttLinkNote::SCANNED:
  case MqttLinkNote::MESSAGE:
    break;
  }
}

gboolean drain_inbox (gpointer data)
{
  MqttLink *link = static_cast<MqttLink *> (data);
  GQueue *messages;
  {
    std::lock_guard<std::mutex> locked (link->lock);
    messages = link->inbox;
    link->inbox = g_queue_new ();
    link->inbox_source = 0;
  }
  while (!g_queue_is_empty (messages)) {
    MqttLinkMessage *message = static_cast<MqttLinkMessage *> (g_queue_pop_head (messages));
    note_state (link, *message);
    link->func (*message, link->user_data);
    delete message;
  }
  g_queue_free (messages);
  return G_SOURCE_REMOVE;
}

} // namespace

void link_post_locked (MqttLink *link, MqttLinkMessage *message)
{
  g_queue_push_tail (link->inbox, message);
  if (link->inbox_source == 0) {
    GSource *source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_DEFAULT);
    g_source_set_callback (source, drain_inbox, link, nullptr);
    link->inbox_source = g_source_attach (source, link->context);
    g_source_unref (source);
  }
}

void link_post (MqttLink *link, MqttLinkNote note, int mid, std::string text, bool transport,
                std::string broker, std::string payload, bool retained)
{
  MqttLinkMessage *message = new MqttLinkMessage{
      note, mid, std::move (text), transport, std::move (payload), retained, std::move (broker)};
  std::lock_guard<std::mutex> locked (link->lock);
  link_post_locked (link, message);
}

void link_detach_inbox_locked (MqttLink *link)
{
  if (link->inbox_source == 0)
    return;
  GSource *source = g_main_context_find_source_by_id (link->context, link->inbox_source);
  if (source != nullptr)
    g_source_destroy (source);
  link->inbox_source = 0;
}
