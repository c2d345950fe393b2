/* The signal inbox: routed signals taken off GDBus's reader thread and delivered on the main context.
 *
 * GDBus's reader thread hands every signal to the main loop as a source of its own, without limit,
 * and the message is freed on the main thread. The routed signals are taken off the reader thread
 * here instead: a filter keeps their bodies in one bounded queue (the message itself is freed on the
 * reader thread), and one source delivers what has arrived, in order, in one go. Past the limit a
 * signal is dropped; once the loop has caught up, the owner of the inbox hears how many it missed. */
#include "signal_inbox.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Route {
  gpointer key;
  std::string sender; /* the owner's unique name */
  std::string path;
  std::string interface_name;
  std::string member;
};

struct Delivery {
  gpointer key;
  GVariant *body;
};

constexpr guint kDefaultSignalBacklog = 16384;
/* Delivered per dispatch at most, so that a long backlog leaves the loop room for its other sources. */
constexpr guint kDeliveriesPerDispatch = 1024;

} // namespace

struct SignalInbox {
  gatomicrefcount refs;
  GMutex lock; /* over everything below: the reader thread's filter and the main thread share it */
  std::vector<Route> routes;
  std::deque<Delivery> queue;
  std::vector<GVariant *> spent; /* bodies delivered, for the reader thread to free */
  guint limit;
  guint64 dropped;    /* since the owner of the inbox last heard of it */
  gboolean wake_sent; /* the source is ready already */
  GSource *source;    /* delivers on the context; the inbox holds a reference */
  guint filter_id;
  /* Set at creation, read only. */
  GDBusConnection *connection;
  SignalInboxDeliverFunc deliver;
  SignalInboxFellBehindFunc fell_behind;
  gpointer user_data;
};

namespace {

struct InboxSource {
  GSource source;
  SignalInbox *inbox;
};

SignalInbox *inbox_ref (SignalInbox *inbox)
{
  g_atomic_ref_count_inc (&inbox->refs);
  return inbox;
}

void inbox_unref (gpointer data)
{
  SignalInbox *inbox = static_cast<SignalInbox *> (data);
  if (!g_atomic_ref_count_dec (&inbox->refs))
    return;
  for (Delivery &delivery : inbox->queue)
    g_variant_unref (delivery.body);
  for (GVariant *body : inbox->spent)
    g_variant_unref (body);
  g_clear_pointer (&inbox->source, g_source_unref);
  g_mutex_clear (&inbox->lock);
  delete inbox;
}

/* On GDBus's reader thread. */
GDBusMessage *inbox_filter (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
    return message;
  const char *sender = g_dbus_message_get_sender (message);
  const char *path = g_dbus_message_get_path (message);
  const char *interface_name = g_dbus_message_get_interface (message);
  const char *member = g_dbus_message_get_member (message);
  if (sender == nullptr || path == nullptr || interface_name == nullptr || member == nullptr)
    return message;

  SignalInbox *inbox = static_cast<SignalInbox *> (data);
  std::vector<GVariant *> spent;
  g_mutex_lock (&inbox->lock);
  spent.swap (inbox->spent);
  const Route *route = nullptr;
  for (const Route &candidate : inbox->routes)
    if (candidate.member == member && candidate.sender == sender && candidate.path == path &&
        candidate.interface_name == interface_name) {
      route = &candidate;
      break;
    }
  if (route == nullptr) {
    g_mutex_unlock (&inbox->lock);
    for (GVariant *body : spent)
      g_variant_unref (body);
    return message;
  }
  gboolean wake = FALSE;
  if (inbox->queue.size () >= inbox->limit) {
    inbox->dropped++;
    wake = !inbox->wake_sent; /* so that the catching up is noticed even if nothing is delivered */
  } else {
    GVariant *body = g_dbus_message_get_body (message);
    body = body != nullptr ? g_variant_ref (body) : g_variant_ref_sink (g_variant_new ("()"));
    inbox->queue.push_back ({route->key, body});
    wake = !inbox->wake_sent;
  }
  inbox->wake_sent = inbox->wake_sent || wake;
  g_mutex_unlock (&inbox->lock);
  if (wake)
    g_source_set_ready_time (inbox->source, 0);
  g_object_unref (message);
  for (GVariant *body : spent)
    g_variant_unref (body);
  return nullptr;
}

gboolean inbox_dispatch (GSource *source, GSourceFunc, gpointer)
{
  SignalInbox *inbox = reinterpret_cast<InboxSource *> (source)->inbox;
  std::vector<Delivery> batch;
  guint64 dropped = 0;
  g_mutex_lock (&inbox->lock);
  while (!inbox->queue.empty () && batch.size () < kDeliveriesPerDispatch) {
    batch.push_back (inbox->queue.front ());
    inbox->queue.pop_front ();
  }
  if (inbox->queue.empty ()) {
    inbox->wake_sent = FALSE;
    g_source_set_ready_time (source, -1);
    dropped = std::exchange (inbox->dropped, 0);
  }
  g_mutex_unlock (&inbox->lock);

  for (const Delivery &delivery : batch)
    inbox->deliver (delivery.key, delivery.body, inbox->user_data);
  /* Freed where they were made, by the filter when it next runs: freeing a signal's tree of values
   * is a good part of what a signal costs. */
  g_mutex_lock (&inbox->lock);
  for (const Delivery &delivery : batch)
    inbox->spent.push_back (delivery.body);
  g_mutex_unlock (&inbox->lock);
  if (dropped > 0)
    inbox->fell_behind (dropped, inbox->user_data);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs inbox_source_funcs = {nullptr, nullptr, inbox_dispatch, nullptr, nullptr, nullptr};

} // namespace

SignalInbox *signal_inbox_new (GDBusConnection *connection, GMainContext *context, guint limit,
                               SignalInboxDeliverFunc deliver, SignalInboxFellBehindFunc fell_behind,
                               gpointer user_data)
{
  SignalInbox *inbox = new SignalInbox ();
  g_atomic_ref_count_init (&inbox->refs);
  g_mutex_init (&inbox->lock);
  inbox->limit = limit > 0 ? limit : kDefaultSignalBacklog;
  inbox->connection = connection;
  inbox->deliver = deliver;
  inbox->fell_behind = fell_behind;
  inbox->user_data = user_data;
  inbox->source = g_source_new (&inbox_source_funcs, sizeof (InboxSource));
  reinterpret_cast<InboxSource *> (inbox->source)->inbox = inbox;
  g_source_set_static_name (inbox->source, "service signals");
  g_source_set_ready_time (inbox->source, -1);
  (void) g_source_attach (inbox->source, context);
  inbox->filter_id = g_dbus_connection_add_filter (connection, inbox_filter, inbox_ref (inbox), inbox_unref);
  return inbox;
}

void signal_inbox_route (SignalInbox *inbox, gpointer key, const char *sender, const char *path,
                         const char *interface_name, const char *member)
{
  g_mutex_lock (&inbox->lock);
  inbox->routes.push_back ({key, sender, path, interface_name, member});
  g_mutex_unlock (&inbox->lock);
}

void signal_inbox_unroute (SignalInbox *inbox, gpointer key)
{
  std::vector<GVariant *> stale;
  g_mutex_lock (&inbox->lock);
  auto &routes = inbox->routes;
  routes.erase (
      std::remove_if (routes.begin (), routes.end (), [&] (const Route &route) { return route.key == key; }),
      routes.end ());
  auto &queue = inbox->queue;
  for (const Delivery &delivery : queue)
    if (delivery.key == key)
      stale.push_back (delivery.body);
  queue.erase (std::remove_if (queue.begin (), queue.end (),
                               [&] (const Delivery &delivery) { return delivery.key == key; }),
               queue.end ());
  g_mutex_unlock (&inbox->lock);
  for (GVariant *body : stale)
    g_variant_unref (body);
}

void signal_inbox_close (SignalInbox *inbox)
{
  g_dbus_connection_remove_filter (inbox->connection, inbox->filter_id);
  g_source_destroy (inbox->source);
  std::deque<Delivery> stale;
  g_mutex_lock (&inbox->lock);
  inbox->routes.clear ();
  stale.swap (inbox->queue);
  g_mutex_unlock (&inbox->lock);
  for (const Delivery &delivery : stale)
    g_variant_unref (delivery.body);
  inbox_unref (inbox);
}
