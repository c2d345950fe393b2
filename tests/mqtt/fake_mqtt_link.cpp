/* The fake MQTT link: mqtt_link.h's functions over FakeLink. */
#include "fake_mqtt_link.h"

#include <memory>

namespace {

// Owns the one link there is. mqtt_link_free leaves it here and mqtt_link_new replaces it, which
// destroys the one before.
std::unique_ptr<MqttLink> the_link;

bool matches (const std::string &filter, const std::string &topic)
{
  // For "site/#" the first five characters, "site/", are compared, so "site/a" matches and "sites"
  // does not; the second test lets "site" itself match. A wildcard anywhere else is compared
  // literally.
  if (filter.size () >= 2 && filter.compare (filter.size () - 2, 2, "/#") == 0)
    return topic.compare (0, filter.size () - 1, filter, 0, filter.size () - 1) == 0 ||
           topic == filter.substr (0, filter.size () - 2);
  return topic == filter;
}

} // namespace

struct _MqttLink : FakeLink {
  using FakeLink::FakeLink;
};

void FakeBroker::take (const FakePublish &message)
{
  // Recorded before the retain check, so arrived also holds the messages that leave retained as it
  // was.
  arrived.push_back (message);
  if (!message.retain)
    return;
  if (message.payload.has_value ())
    retained[message.topic] = *message.payload;
  else
    retained.erase (message.topic);
}

FakeLink *FakeLink::current () { return the_link.get (); }

FakeLink::FakeLink (MqttLinkFunc func, gpointer user_data)
    : func_ (func), user_data_ (user_data), context_ (g_main_context_ref_thread_default ())
{
}

FakeLink::~FakeLink ()
{
  release ();
  g_main_context_unref (context_);
}

void FakeLink::release ()
{
  // From here on post drops what it is given, so no note is queued for a sink that let go of the
  // link.
  freed_ = true;
  up_ = false;
  notes_.clear ();
  if (pace_source_ != 0)
    g_source_remove (pace_source_);
  if (dispatch_source_ != 0)
    g_source_remove (dispatch_source_);
  // release runs again from the destructor after mqtt_link_free; the zeros keep it from removing
  // the same sources twice.
  pace_source_ = dispatch_source_ = 0;
}

void FakeLink::post (MqttLinkMessage message)
{
  if (freed_)
    return;
  notes_.push_back (std::move (message));
  // One idle source serves all notes queued before it runs, since dispatch empties the whole
  // queue.
  if (dispatch_source_ == 0) {
    GSource *source = g_idle_source_new ();
    g_source_set_callback (source, dispatch, this, nullptr);
    dispatch_source_ = g_source_attach (source, context_);
    g_source_unref (source);
  }
}

gboolean FakeLink::dispatch (gpointer data)
{
  FakeLink *link = static_cast<FakeLink *> (data);
  // Cleared before the callbacks run: this source ends by its return value, and a release from
  // inside func must not remove it as well.
  link->dispatch_source_ = 0;
  while (!link->notes_.empty ()) {
    // Taken off the queue before the call, because func may post more notes or release the link,
    // and both change notes_.
    MqttLinkMessage message = std::move (link->notes_.front ());
    link->notes_.pop_front ();
    if (message.note == MqttLinkNote::CONNECTED)
      link->heard_++;
    link->func_ (message, link->user_data_);
  }
  return G_SOURCE_REMOVE;
}

void FakeLink::settle ()
{
  while (g_main_context_iteration (context_, FALSE)) {
  }
}

void FakeLink::connect (const std::string &broker)
{
  up_ = true;
  // heard_ catches up when dispatch hands out the CONNECTED note, just before func is called.
  // Until then publish answers GONE and ask_retained 0, though the link is up.
  connection_++;
  held_.clear ();
  acks_.clear ();
  next_mid_ = 0;
  listened_.clear ();
  state_ = "connected to " + broker;
  post ({MqttLinkNote::CONNECTED, 0, "", false, "", false, broker});
}

void FakeLink::lose ()
{
  up_ = false;
  state_ = "connection lost";
  post ({MqttLinkNote::LOST, 0, "connection lost", true, "", false, "fake:1883"});
}

void FakeLink::hear (const std::string &topic, const std::string &payload)
{
  if (up_ && listened_.count (topic) > 0)
    post ({MqttLinkNote::MESSAGE, 0, topic, false, payload, false, ""});
}

void FakeLink::deliver (size_t count)
{
  if (!up_)
    return;
  // With mids 1, 2 and 3 held and a count of 2, the broker takes 1 and 2, both are added to acks_,
  // and 3 stays held.
  for (; count > 0 && !held_.empty (); count--) {
    broker_.take (held_.front ());
    acks_.push_back (held_.front ().mid);
    held_.pop_front ();
  }
  check_wake ();
}

void FakeLink::check_wake ()
{
  if (wake_armed_ && acks_.size () >= wake_count_) {
    // Disarmed by firing: each wake_after brings at most one ACKED.
    wake_armed_ = false;
    post ({MqttLinkNote::ACKED, 0, "", false, "", false, ""});
  }
}

gboolean FakeLink::pace_tick (gpointer data)
{
  FakeLink *link = static_cast<FakeLink *> (data);
  link->deliver (link->pace_);
  return G_SOURCE_CONTINUE;
}

void FakeLink::set_pace (size_t count)
{
  pace_ = count;
  // The old timer goes first, so a second call changes the pace instead of adding to it.
  if (pace_source_ != 0)
    g_source_remove (pace_source_);
  pace_source_ = 0;
  if (count == 0)
    return;
  GSource *source = g_timeout_source_new (1);
  g_source_set_callback (source, pace_tick, this, nullptr);
  pace_source_ = g_source_attach (source, context_);
  g_source_unref (source);
}

MqttPublish FakeLink::publish (const char *topic, const std::string *payload, bool retain, int *mid,
                               std::string *reason)
{
  FakePublish message{topic, std::nullopt, retain, 0, up_ ? connection_ : 0};
  if (payload != nullptr)
    message.payload = *payload;
  MqttPublish result = MqttPublish::TAKEN;
  if (!up_ || heard_ != connection_) {
    result = MqttPublish::GONE;
  } else if (message.topic.size () + (payload != nullptr ? payload->size () : 0) > max_bytes_) {
    *reason = "larger than the broker's maximum packet size";
    result = MqttPublish::REFUSED;
  } else {
    // Counts 1 to 65535 and then starts at 1 again (65535 % 65535 + 1), so it never gives 0, which
    // marks a message not taken.
    next_mid_ = next_mid_ % 65535 + 1;
    message.mid = *mid = next_mid_;
    held_.push_back (message);
  }
  // Messages answered GONE or REFUSED are recorded too, with mid 0.
  published_.push_back (message);
  return result;
}

void FakeLink::take_acks (std::vector<int> &mids)
{
  mids.insert (mids.end (), acks_.begin (), acks_.end ());
  acks_.clear ();
  wake_armed_ = false;
}

gboolean FakeLink::wake_after (guint count)
{
  wake_armed_ = false;
  if (count == 0)
    return TRUE;
  // FALSE means that enough acknowledgements are already waiting: no wake is armed, and the caller
  // can take them at once.
  if (acks_.size () >= count)
    return FALSE;
  wake_count_ = count;
  wake_armed_ = true;
  return TRUE;
}

int FakeLink::ask_retained (const std::string &filter)
{
  if (!up_ || heard_ != connection_)
    return 0;
  for (const auto &[topic, payload] : broker_.retained)
    if (matches (filter, topic))
      post ({MqttLinkNote::RETAINED, 0, topic, false, payload, true, ""});
  // SCANNED is queued behind the RETAINED notes, so the sink has heard every match when it
  // arrives. Scan ids start at 1, as 0 means that no scan was begun.
  const int scan = ++next_scan_;
  post ({MqttLinkNote::SCANNED, scan, "", false, "", false, ""});
  return scan;
}

MqttLink *mqtt_link_new (const MqttConfig &, const std::string &, const char *, guint, MqttLinkFunc func,
                         gpointer user_data, GError **)
{
  the_link = std::make_unique<MqttLink> (func, user_data);
  return the_link.get ();
}

MqttPublish mqtt_link_publish (MqttLink *link, const char *topic, const std::string *payload, bool retain,
                               int *mid, std::string *reason)
{
  return link->publish (topic, payload, retain, mid, reason);
}

void mqtt_link_send (MqttLink *) {}

void mqtt_link_take_acks (MqttLink *link, std::vector<int> &mids) { link->take_acks (mids); }

gboolean mqtt_link_wake_after (MqttLink *link, guint count) { return link->wake_after (count); }

int mqtt_link_ask_retained (MqttLink *link, const std::string &filter) { return link->ask_retained (filter); }

void mqtt_link_listen (MqttLink *link, const std::string &topic) { link->listen (topic); }

const std::string &mqtt_link_state (MqttLink *link) { return link->state_; }

gboolean mqtt_link_stop (MqttLink *link, gboolean with_will)
{
  link->stop (with_will);
  return TRUE;
}

/* Kept for the test to look at what was sent, until the next link is made. */
void mqtt_link_free (MqttLink *link) { link->release (); }
