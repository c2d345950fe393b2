/* The host plugin library on GDBus: watches the plugin's service, reads its properties, delivers its
 * signals only from the current owner, and hands dispatches and withdrawals to the event library. */
#include "corvane_plugin_host.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

struct PluginState;
struct Channel;

struct Subscription {
  Channel *channel;
  char *signal_name;
  guint id;       /* GDBus subscription on the current owner, or 0 */
  gboolean armed; /* from a successful setup_signal until the service goes down */
};

struct Channel {
  PluginState *state;
  int index;
  std::string service_name;
  std::string object_path;
  std::string interface_name;
  std::string properties_interface;
  guint watch_id;
  char *owner;              /* unique name of the service's current owner, or NULL */
  GPtrArray *subscriptions; /* Subscription *; a signal asked for once stays wanted */
  /* After a read of the owner timed out: no read until hung_until (monotonic µs), unless the owner
   * changes; hung_hold_off_us doubles with each further timeout. */
  gint64 hung_until;
  gint64 hung_hold_off_us;
};

/* Everything runs on the one main context that was the thread default at init: watches and
 * subscriptions are made there and deliver there. The state is shared by the binding and by every
 * watch and subscription, whose destroy notifies may run after the unwatch or unsubscribe call;
 * the last reference frees it, so that the teardown never waits for them. */
struct PluginState {
  guint refs;
  CorvanePlugin *plugin; /* NULL once the binding has ended */
  CorvaneHost *host;
  GMainContext *context;
  GPtrArray *channels; /* Channel * */
  gboolean up;
  /* A start-up that left the plugin unsubscribed runs again after retry_ms, doubling; 0: none yet. */
  GSource *retry;
  guint retry_ms;
  guint attempts;
  struct Inbox *inbox; /* from init to deinit */
};

/* GDBus's reader thread hands every signal to the main loop as a source of its own, without limit,
 * and the message is freed on the main thread. The signals of the plugin's subscriptions are taken
 * off the reader thread here instead: a filter keeps their bodies in one bounded queue (the
 * message itself is freed on the reader thread), and one source delivers what has arrived, in
 * order, in one go. Past the limit a signal is dropped; once the loop has caught up, the plugin
 * sees the service go down and come back, and so reads the state it missed. */
struct Route {
  Subscription *subscription;
  std::string sender; /* the owner's unique name */
  std::string path;
  std::string interface_name;
  std::string member;
};

struct Delivery {
  Subscription *subscription;
  GVariant *body;
};

struct Inbox {
  gatomicrefcount refs;
  GMutex lock; /* over everything below: the reader thread's filter and the main thread share it */
  std::vector<Route> routes;
  std::deque<Delivery> queue;
  std::vector<GVariant *> spent; /* bodies delivered, for the reader thread to free */
  guint limit;
  guint64 dropped;    /* since the plugin last read the state */
  gboolean wake_sent; /* the source is ready already */
  GSource *source;    /* delivers on the state's context; the inbox holds a reference */
  guint filter_id;
};

constexpr guint kDefaultSignalBacklog = 16384;
/* Delivered per dispatch at most, so that a long backlog leaves the loop room for its other sources. */
constexpr guint kDeliveriesPerDispatch = 1024;

Inbox *inbox_ref (Inbox *inbox)
{
  g_atomic_ref_count_inc (&inbox->refs);
  return inbox;
}

void inbox_unref (gpointer data)
{
  Inbox *inbox = static_cast<Inbox *> (data);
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

  Inbox *inbox = static_cast<Inbox *> (data);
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
    inbox->queue.push_back ({route->subscription, body});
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

/* Where the subscription's signals come from, once it is subscribed on the current owner. */
void inbox_route (Inbox *inbox, Subscription *subscription, const Channel *channel)
{
  g_mutex_lock (&inbox->lock);
  inbox->routes.push_back ({subscription, channel->owner, channel->object_path, channel->interface_name,
                            subscription->signal_name});
  g_mutex_unlock (&inbox->lock);
}

/* The subscription's route and whatever it still has waiting: none of that is delivered. */
void inbox_unroute (Inbox *inbox, Subscription *subscription)
{
  std::vector<GVariant *> stale;
  g_mutex_lock (&inbox->lock);
  auto &routes = inbox->routes;
  routes.erase (std::remove_if (routes.begin (), routes.end (),
                                [&] (const Route &route) { return route.subscription == subscription; }),
                routes.end ());
  auto &queue = inbox->queue;
  for (const Delivery &delivery : queue)
    if (delivery.subscription == subscription)
      stale.push_back (delivery.body);
  queue.erase (
      std::remove_if (queue.begin (), queue.end (),
                      [&] (const Delivery &delivery) { return delivery.subscription == subscription; }),
      queue.end ());
  g_mutex_unlock (&inbox->lock);
  for (GVariant *body : stale)
    g_variant_unref (body);
}

struct InboxSource {
  GSource source;
  PluginState *state;
};

PluginState *state_ref (PluginState *state)
{
  state->refs++;
  return state;
}

void state_unref (PluginState *state)
{
  g_assert (state->refs > 0);
  if (--state->refs > 0)
    return;
  g_ptr_array_unref (state->channels);
  g_main_context_unref (state->context);
  g_free (state);
}

PluginState *state_of (CorvanePlugin *plugin)
{
  return plugin != nullptr ? static_cast<PluginState *> (plugin->host_private) : nullptr;
}

/* Holds the state's context for one entry: acquired (so that a call from another thread while the
 * loop runs is refused) and pushed as the thread default (so that what GDBus attaches lands there). */
class ContextScope {
public:
  explicit ContextScope (PluginState *state)
      : context_ (state != nullptr ? state->context : nullptr),
        entered_ (context_ != nullptr && g_main_context_acquire (context_))
  {
    if (entered_)
      g_main_context_push_thread_default (context_);
    else if (context_ != nullptr)
      g_critical ("The host plugin library was called outside the thread of its main context");
  }
  ~ContextScope ()
  {
    if (!entered_)
      return;
    g_main_context_pop_thread_default (context_);
    g_main_context_release (context_);
  }
  ContextScope (const ContextScope &) = delete;
  ContextScope &operator= (const ContextScope &) = delete;

  /* FALSE, with error set, when the call came from another thread. */
  bool entered (GError **error = nullptr) const
  {
    if (!entered_)
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Called outside the host's main context");
    return entered_;
  }

private:
  GMainContext *context_;
  bool entered_;
};

Channel *find_channel (PluginState *state, int index)
{
  for (guint i = 0; i < state->channels->len; i++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[i]);
    if (channel->index == index)
      return channel;
  }
  return nullptr;
}

/* The state and channel of an entry made in scope. */
gboolean lookup_channel (CorvanePlugin *plugin, int index, const ContextScope &scope, PluginState **state,
                         Channel **channel, GError **error)
{
  *state = state_of (plugin);
  if (*state == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "The plugin is not bound to a host");
    return FALSE;
  }
  if (!scope.entered (error))
    return FALSE;
  *channel = find_channel (*state, index);
  if (*channel == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No connection set up for channel %d", index);
    return FALSE;
  }
  return TRUE;
}

void subscription_notify (gpointer data) { state_unref (static_cast<Subscription *> (data)->channel->state); }

void channel_watch_notify (gpointer data) { state_unref (static_cast<Channel *> (data)->state); }

void subscription_free (gpointer data)
{
  Subscription *subscription = static_cast<Subscription *> (data);
  g_free (subscription->signal_name);
  g_free (subscription);
}

void channel_free (gpointer data)
{
  Channel *channel = static_cast<Channel *> (data);
  g_free (channel->owner);
  g_ptr_array_unref (channel->subscriptions);
  delete channel;
}

void deliver (Subscription *subscription, GVariant *parameters);

/* GDBus delivers here only what the inbox did not take, which it takes all of; kept so that nothing
 * is lost should the two ever disagree. GDBus already drops a signal whose sender is not the
 * subscription's, addressed ones included; the owner check is defence in depth. */
void on_signal (GDBusConnection *, const char *sender_name, const char *, const char *, const char *,
                GVariant *parameters, gpointer user_data)
{
  Subscription *subscription = static_cast<Subscription *> (user_data);
  if (g_strcmp0 (sender_name, subscription->channel->owner) == 0)
    deliver (subscription, parameters);
}

void subscribe (Subscription *subscription)
{
  Channel *channel = subscription->channel;
  if (subscription->id != 0 || channel->owner == nullptr)
    return;
  (void) state_ref (channel->state);
  subscription->id = g_dbus_connection_signal_subscribe (
      channel->state->host->connection, channel->owner, channel->interface_name.c_str (),
      subscription->signal_name, channel->object_path.c_str (), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
      subscription, subscription_notify);
  inbox_route (channel->state->inbox, subscription, channel);
}

void unsubscribe (Subscription *subscription)
{
  subscription->armed = FALSE;
  if (subscription->id == 0)
    return;
  inbox_unroute (subscription->channel->state->inbox, subscription);
  g_dbus_connection_signal_unsubscribe (subscription->channel->state->host->connection, subscription->id);
  subscription->id = 0;
}

void channel_unsubscribe_all (Channel *channel)
{
  for (guint i = 0; i < channel->subscriptions->len; i++)
    unsubscribe (static_cast<Subscription *> (channel->subscriptions->pdata[i]));
}

void disarm_all (PluginState *state)
{
  for (guint c = 0; c < state->channels->len; c++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[c]);
    for (guint i = 0; i < channel->subscriptions->len; i++)
      static_cast<Subscription *> (channel->subscriptions->pdata[i])->armed = FALSE;
  }
}

gboolean every_channel_has_owner (PluginState *state)
{
  for (guint i = 0; i < state->channels->len; i++)
    if (static_cast<Channel *> (state->channels->pdata[i])->owner == nullptr)
      return FALSE;
  return state->channels->len > 0;
}

void channel_forget_hang (Channel *channel)
{
  channel->hung_until = 0;
  channel->hung_hold_off_us = 0;
}

void stop_retrying (PluginState *state)
{
  if (state->retry != nullptr) {
    g_source_destroy (state->retry);
    g_clear_pointer (&state->retry, g_source_unref);
  }
  state->retry_ms = 0;
  state->attempts = 0;
}

gboolean plugin_subscribed (PluginState *state)
{
  for (guint c = 0; c < state->channels->len; c++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[c]);
    for (guint i = 0; i < channel->subscriptions->len; i++)
      if (static_cast<Subscription *> (channel->subscriptions->pdata[i])->armed)
        return TRUE;
  }
  return FALSE;
}

void start_up (PluginState *state);

gboolean on_retry (gpointer data)
{
  PluginState *state = static_cast<PluginState *> (data);
  g_clear_pointer (&state->retry, g_source_unref);
  if (state->up && !plugin_subscribed (state))
    start_up (state);
  return G_SOURCE_REMOVE;
}

/* Runs the plugin's start-up. The plugin has no result to give: a start-up that leaves it without a
 * subscription while the service stays up is run again, with back-off, and only the first failure
 * and the recovery are logged. The plugin's repeated start-up withdraws what an earlier one left. */
void start_up (PluginState *state)
{
  CorvanePlugin *plugin = state->plugin;
  if (plugin->service_up == nullptr)
    return;
  state->attempts++;
  plugin->service_up (plugin);
  if (state->plugin == nullptr || !state->up || state->host->start_up_retry_ms <= 0)
    return;
  g_autofree char *names = corvane_plugin_host_watched_names (plugin);
  if (plugin_subscribed (state)) {
    if (state->attempts > 1)
      g_message ("Start-up against %s succeeded at attempt %u", names, state->attempts);
    stop_retrying (state);
    return;
  }
  if (state->retry_ms == 0) {
    state->retry_ms = static_cast<guint> (state->host->start_up_retry_ms);
    g_warning ("Start-up against %s failed; trying again after %u ms, then less and less often", names,
               state->retry_ms);
  } else
    state->retry_ms = MIN (state->retry_ms * 2, static_cast<guint> (CORVANE_HOST_RETRY_MAX_MS));
  if (state->retry_ms < static_cast<guint> (state->host->start_up_retry_ms))
    state->retry_ms = static_cast<guint> (state->host->start_up_retry_ms);
  state->retry = g_timeout_source_new (state->retry_ms);
  g_source_set_callback (state->retry, on_retry, state, nullptr);
  g_source_attach (state->retry, state->context);
}

void go_down (PluginState *state)
{
  stop_retrying (state);
  if (!state->up)
    return;
  state->up = FALSE;
  disarm_all (state);
  if (state->plugin->service_down != nullptr)
    state->plugin->service_down (state->plugin);
}

/* A signal of a subscription, on the main thread, in the order the bus sent it. */
void deliver (Subscription *subscription, GVariant *parameters)
{
  Channel *channel = subscription->channel;
  PluginState *state = channel->state;
  CorvanePlugin *plugin = state->plugin;
  /* Delivery waits for the plugin's setup_signal, and ends when the service goes down. */
  if (plugin == nullptr || !subscription->armed || !state->up || channel->owner == nullptr)
    return;
  if (plugin->handle_signal != nullptr)
    plugin->handle_signal (plugin, channel->index, parameters);
}

/* The plugin missed changes: it sees the service go down and come back, reading its state anew. */
void catch_up (PluginState *state, guint64 dropped)
{
  g_warning ("Fell behind the service's signals: %" G_GUINT64_FORMAT " dropped; reading its state again",
             dropped);
  if (state->plugin == nullptr || !state->up)
    return;
  go_down (state);
  if (!every_channel_has_owner (state))
    return;
  state->up = TRUE;
  start_up (state);
}

gboolean inbox_dispatch (GSource *source, GSourceFunc, gpointer)
{
  PluginState *state = reinterpret_cast<InboxSource *> (source)->state;
  Inbox *inbox = state->inbox;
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
    deliver (delivery.subscription, delivery.body);
  /* Freed where they were made, by the filter when it next runs: freeing a signal's tree of values
   * is a good part of what a signal costs. */
  g_mutex_lock (&inbox->lock);
  for (const Delivery &delivery : batch)
    inbox->spent.push_back (delivery.body);
  g_mutex_unlock (&inbox->lock);
  if (dropped > 0)
    catch_up (state, dropped);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs inbox_source_funcs = {nullptr, nullptr, inbox_dispatch, nullptr, nullptr, nullptr};

Inbox *inbox_new (PluginState *state)
{
  Inbox *inbox = new Inbox ();
  g_atomic_ref_count_init (&inbox->refs);
  g_mutex_init (&inbox->lock);
  inbox->limit = state->host->signal_backlog > 0 ? state->host->signal_backlog : kDefaultSignalBacklog;
  inbox->source = g_source_new (&inbox_source_funcs, sizeof (InboxSource));
  reinterpret_cast<InboxSource *> (inbox->source)->state = state;
  g_source_set_static_name (inbox->source, "service signals");
  g_source_set_ready_time (inbox->source, -1);
  (void) g_source_attach (inbox->source, state->context);
  inbox->filter_id =
      g_dbus_connection_add_filter (state->host->connection, inbox_filter, inbox_ref (inbox), inbox_unref);
  return inbox;
}

/* Nothing is delivered after this; the filter lets go of the inbox when GDBus is done with it. */
void inbox_close (PluginState *state)
{
  Inbox *inbox = state->inbox;
  g_dbus_connection_remove_filter (state->host->connection, inbox->filter_id);
  g_source_destroy (inbox->source);
  std::deque<Delivery> stale;
  g_mutex_lock (&inbox->lock);
  inbox->routes.clear ();
  stale.swap (inbox->queue);
  g_mutex_unlock (&inbox->lock);
  for (const Delivery &delivery : stale)
    g_variant_unref (delivery.body);
  state->inbox = nullptr;
  inbox_unref (inbox);
}

void on_name_appeared (GDBusConnection *, const char *, const char *name_owner, gpointer user_data)
{
  Channel *channel = static_cast<Channel *> (user_data);
  PluginState *state = channel->state;

  /* A new owner without a vanishing in between: the old owner's subscriptions and the plugin's
   * view of the service go first. */
  if (channel->owner != nullptr && g_strcmp0 (channel->owner, name_owner) != 0) {
    channel_unsubscribe_all (channel);
    g_clear_pointer (&channel->owner, g_free);
    go_down (state);
  }
  if (channel->owner != nullptr)
    return;
  channel->owner = g_strdup (name_owner);
  channel_forget_hang (channel);
  /* Subscribed before service_up, so that nothing the new owner sends while the plugin starts up
   * is lost; delivery waits for the plugin's setup_signal. */
  for (guint i = 0; i < channel->subscriptions->len; i++)
    subscribe (static_cast<Subscription *> (channel->subscriptions->pdata[i]));

  if (!state->up && every_channel_has_owner (state)) {
    state->up = TRUE;
    start_up (state);
  }
}

void on_name_vanished (GDBusConnection *, const char *, gpointer user_data)
{
  Channel *channel = static_cast<Channel *> (user_data);

  /* The first report of a name that was never there. */
  if (channel->owner == nullptr)
    return;
  channel_unsubscribe_all (channel);
  g_clear_pointer (&channel->owner, g_free);
  channel_forget_hang (channel);
  go_down (channel->state);
}

void end_watches_and_subscriptions (PluginState *state)
{
  for (guint c = 0; c < state->channels->len; c++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[c]);
    if (channel->watch_id != 0) {
      g_bus_unwatch_name (channel->watch_id);
      channel->watch_id = 0;
    }
    channel_unsubscribe_all (channel);
    g_clear_pointer (&channel->owner, g_free);
  }
}

/* Events still held when the binding ends would keep value callbacks into a plugin that is about
 * to be freed. */
void withdraw_remaining (PluginState *state)
{
  GHashTable *events = state->plugin->events;
  guint count = 0;
  g_autofree gpointer *slots = g_hash_table_get_keys_as_array (events, &count);
  qsort (slots, count, sizeof (gpointer), event_compare_int_pointers);
  for (guint i = 0; i < count; i++)
    (void) event_producer_withdraw (state->host->producer,
                                    GPOINTER_TO_INT (g_hash_table_lookup (events, slots[i])));
  g_hash_table_remove_all (events);
}

} // namespace

gboolean corvane_plugin_dbus_init (CorvanePlugin *plugin, gpointer host_context)
{
  g_return_val_if_fail (plugin != nullptr, FALSE);
  g_return_val_if_fail (host_context != nullptr, FALSE);
  g_return_val_if_fail (plugin->host_private == nullptr, FALSE);

  PluginState *state = g_new0 (PluginState, 1);
  state->refs = 1;
  state->plugin = plugin;
  state->host = static_cast<CorvaneHost *> (host_context);
  state->context = g_main_context_ref_thread_default ();
  state->channels = g_ptr_array_new_with_free_func (channel_free);
  state->inbox = inbox_new (state);

  plugin->producer = state->host->producer;
  plugin->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  plugin->host_private = state;
  return TRUE;
}

gboolean corvane_plugin_dbus_setup_connection (CorvanePlugin *plugin, int channel_index,
                                               const char *service_name, const char *object_path,
                                               const char *interface_name, const char *properties_interface,
                                               gpointer)
{
  PluginState *state = state_of (plugin);
  if (state == nullptr) {
    g_warning ("Cannot set up channel %d: the plugin is not bound to a host", channel_index);
    return FALSE;
  }
  ContextScope scope (state);
  if (!scope.entered ())
    return FALSE;
  if (service_name == nullptr || !g_dbus_is_name (service_name) || object_path == nullptr ||
      !g_variant_is_object_path (object_path) || interface_name == nullptr ||
      !g_dbus_is_interface_name (interface_name) || properties_interface == nullptr ||
      !g_dbus_is_interface_name (properties_interface)) {
    g_warning ("Cannot set up channel %d: invalid D-Bus name or path", channel_index);
    return FALSE;
  }
  if (find_channel (state, channel_index) != nullptr) {
    g_warning ("Cannot set up channel %d: it is set up already", channel_index);
    return FALSE;
  }

  Channel *channel = new Channel{state,
                                 channel_index,
                                 service_name,
                                 object_path,
                                 interface_name,
                                 properties_interface,
                                 0,
                                 nullptr,
                                 nullptr,
                                 0,
                                 0};
  channel->subscriptions = g_ptr_array_new_with_free_func (subscription_free);
  g_ptr_array_add (state->channels, channel);

  (void) state_ref (state);
  channel->watch_id =
      g_bus_watch_name_on_connection (state->host->connection, service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      on_name_appeared, on_name_vanished, channel, channel_watch_notify);
  return TRUE;
}

GVariant *corvane_plugin_dbus_get_property (CorvanePlugin *plugin, int channel_index, GVariant *parameters,
                                            GError **error)
{
  g_autoptr (GVariant) owned = parameters != nullptr ? g_variant_ref_sink (parameters) : nullptr;
  PluginState *state = nullptr;
  Channel *channel = nullptr;

  ContextScope scope (state_of (plugin));
  if (!lookup_channel (plugin, channel_index, scope, &state, &channel, error))
    return nullptr;
  if (owned == nullptr || !g_variant_is_of_type (owned, G_VARIANT_TYPE_TUPLE)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                 "The parameters of a property read must be a tuple");
    return nullptr;
  }
  if (channel->owner == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "%s is not on the bus",
                 channel->service_name.c_str ());
    return nullptr;
  }
  /* An owner that let a read time out costs one timeout, not one per start-up. */
  gint64 now = g_get_monotonic_time ();
  if (now < channel->hung_until) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                 "%s (%s) did not answer the last read; not asked again for %" G_GINT64_FORMAT " ms",
                 channel->service_name.c_str (), channel->owner, (channel->hung_until - now) / 1000);
    return nullptr;
  }
  /* No reply type: the caller checks the reply itself. */
  g_autoptr (GError) local = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      state->host->connection, channel->owner, channel->object_path.c_str (),
      channel->properties_interface.c_str (), "Get", owned, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      state->host->call_timeout_ms, state->host->cancellable, &local);
  if (reply != nullptr)
    channel_forget_hang (channel);
  else if (g_error_matches (local, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    gint64 first = MAX (state->host->call_timeout_ms, 1) * G_GINT64_CONSTANT (1000);
    channel->hung_hold_off_us =
        channel->hung_hold_off_us == 0
            ? first
            : MIN (channel->hung_hold_off_us * 2, CORVANE_HOST_RETRY_MAX_MS * G_GINT64_CONSTANT (1000));
    channel->hung_until = g_get_monotonic_time () + channel->hung_hold_off_us;
  }
  if (local != nullptr)
    g_propagate_error (error, g_steal_pointer (&local));
  return reply;
}

gboolean corvane_plugin_dbus_setup_signal (CorvanePlugin *plugin, int channel_index, const char *signal_name,
                                           GError **error)
{
  PluginState *state = nullptr;
  Channel *channel = nullptr;

  ContextScope scope (state_of (plugin));
  if (!lookup_channel (plugin, channel_index, scope, &state, &channel, error))
    return FALSE;
  if (signal_name == nullptr || !g_dbus_is_member_name (signal_name)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid signal name %s",
                 signal_name != nullptr ? signal_name : "(null)");
    return FALSE;
  }
  if (!state->up || channel->owner == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "%s is not on the bus",
                 channel->service_name.c_str ());
    return FALSE;
  }

  Subscription *subscription = nullptr;
  for (guint i = 0; i < channel->subscriptions->len && subscription == nullptr; i++) {
    Subscription *candidate = static_cast<Subscription *> (channel->subscriptions->pdata[i]);
    if (g_strcmp0 (candidate->signal_name, signal_name) == 0)
      subscription = candidate;
  }
  if (subscription == nullptr) {
    subscription = g_new0 (Subscription, 1);
    subscription->channel = channel;
    subscription->signal_name = g_strdup (signal_name);
    g_ptr_array_add (channel->subscriptions, subscription);
  }
  subscribe (subscription);
  /* The match rule reaches the bus asynchronously: a round trip puts it in place before the plugin
   * counts on the subscription, or a signal sent right after the start-up would be lost. */
  g_autoptr (GVariant) barrier = g_dbus_connection_call_sync (
      state->host->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, state->host->call_timeout_ms,
      state->host->cancellable, nullptr);
  subscription->armed = TRUE;
  return TRUE;
}

gboolean corvane_plugin_dispatch_event_list (CorvanePlugin *plugin, int slot, GList *values, GError **error)
{
  PluginState *state = state_of (plugin);
  gpointer held = nullptr;

  if (state == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "The plugin is not bound to a host");
    return FALSE;
  }
  ContextScope scope (state);
  if (!scope.entered (error))
    return FALSE;
  if (!g_hash_table_lookup_extended (plugin->events, GINT_TO_POINTER (slot), nullptr, &held)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No event declared in slot %d", slot);
    return FALSE;
  }
  int id = GPOINTER_TO_INT (held);
  if (!event_producer_is_declared (state->host->producer, id)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The event in slot %d (id %d) is not declared",
                 slot, id);
    return FALSE;
  }
  if (!event_producer_update (state->host->producer, id, values, error)) {
    g_prefix_error (error, "Slot %d: ", slot);
    return FALSE;
  }
  return TRUE;
}

gboolean corvane_plugin_dispatch_event (CorvanePlugin *plugin, int slot, const char *key, gconstpointer value)
{
  GList value_item = {const_cast<gpointer> (value), nullptr, nullptr};
  GList key_item = {const_cast<char *> (key), &value_item, nullptr};
  value_item.prev = &key_item;
  g_autoptr (GError) error = nullptr;

  /* The caller has no error to log: this is the last place that knows why. */
  if (!corvane_plugin_dispatch_event_list (plugin, slot, &key_item, &error)) {
    /* The slot as a field of its own, for the journal. */
    char slot_text[16];
    g_snprintf (slot_text, sizeof slot_text, "%d", slot);
    g_log_structured (G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "CORVANE_EVENT_SLOT", slot_text, "MESSAGE",
                      "Update of %s failed: %s", key != nullptr ? key : "(null)", error->message);
    return FALSE;
  }
  return TRUE;
}

gboolean corvane_plugin_undeclare_event (CorvanePlugin *plugin, int slot)
{
  PluginState *state = state_of (plugin);
  gpointer held = nullptr;

  if (state == nullptr)
    return FALSE;
  ContextScope scope (state);
  if (!scope.entered ())
    return FALSE;
  if (!g_hash_table_lookup_extended (plugin->events, GINT_TO_POINTER (slot), nullptr, &held))
    return TRUE;
  (void) event_producer_withdraw (state->host->producer, GPOINTER_TO_INT (held));
  g_hash_table_remove (plugin->events, GINT_TO_POINTER (slot));
  return TRUE;
}

gboolean corvane_plugin_dbus_deinit (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  if (state == nullptr)
    return FALSE;
  {
    ContextScope scope (state);
    if (!scope.entered ())
      return FALSE;
    end_watches_and_subscriptions (state);
    inbox_close (state);
    stop_retrying (state);
    state->up = FALSE;
    withdraw_remaining (state);
  }
  /* The destroy notifies still to come hold their own references: nothing runs here. */
  state->plugin = nullptr;
  g_clear_pointer (&plugin->events, g_hash_table_unref);
  plugin->producer = nullptr;
  plugin->host_private = nullptr;
  state_unref (state);
  return TRUE;
}

gboolean corvane_plugin_host_service_is_up (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  return state != nullptr && state->up;
}

char *corvane_plugin_host_watched_names (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  g_autoptr (GString) names = g_string_new (nullptr);
  for (guint i = 0; state != nullptr && i < state->channels->len; i++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[i]);
    g_string_append_printf (names, "%s%s", names->len > 0 ? ", " : "", channel->service_name.c_str ());
  }
  return g_string_free (g_steal_pointer (&names), FALSE);
}

void corvane_plugin_host_shutdown (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  if (state == nullptr)
    return;
  ContextScope scope (state);
  if (!scope.entered ())
    return;
  end_watches_and_subscriptions (state);
  go_down (state);
}
