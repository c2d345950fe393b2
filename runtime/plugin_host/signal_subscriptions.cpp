/* The plugin's signal subscriptions: made on the owner, routed through the inbox, armed by setup_signal. */
#include "signal_subscriptions.h"

namespace {

void subscription_notify (gpointer data)
{
  plugin_state_unref (static_cast<Subscription *> (data)->channel->state);
}

/* GDBus delivers here only what the inbox did not take, which it takes all of; kept so that nothing
 * is lost should the two ever disagree. GDBus already drops a signal whose sender is not the
 * subscription's, addressed ones included; the owner check is defence in depth. */
void on_signal (GDBusConnection *, const char *sender_name, const char *, const char *, const char *,
                GVariant *parameters, gpointer user_data)
{
  Subscription *subscription = static_cast<Subscription *> (user_data);
  if (g_strcmp0 (sender_name, subscription->channel->owner) == 0)
    deliver_signal (subscription, parameters, nullptr);
}

void subscribe (Subscription *subscription)
{
  Channel *channel = subscription->channel;
  if (subscription->id != 0 || channel->owner == nullptr)
    return;
  (void) plugin_state_ref (channel->state);
  subscription->id = g_dbus_connection_signal_subscribe (
      channel->state->host->connection, channel->owner, channel->interface_name.c_str (),
      subscription->signal_name, channel->object_path.c_str (), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
      subscription, subscription_notify);
  signal_inbox_route (channel->state->inbox, subscription, channel->owner, channel->object_path.c_str (),
                      channel->interface_name.c_str (), subscription->signal_name);
}

void unsubscribe (Subscription *subscription)
{
  subscription->armed = FALSE;
  if (subscription->id == 0)
    return;
  signal_inbox_unroute (subscription->channel->state->inbox, subscription);
  g_dbus_connection_signal_unsubscribe (subscription->channel->state->host->connection, subscription->id);
  subscription->id = 0;
}

} // namespace

void channel_setup_signal (Channel *channel, const char *signal_name)
{
  CorvaneHost *host = channel->state->host;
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
  g_autoptr (GVariant) barrier G_GNUC_UNUSED =
      g_dbus_connection_call_sync (host->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE ("(s)"),
                                   G_DBUS_CALL_FLAGS_NONE, host->call_timeout_ms, host->cancellable, nullptr);
  subscription->armed = TRUE;
}

void channel_subscribe_all (Channel *channel)
{
  for (guint i = 0; i < channel->subscriptions->len; i++)
    subscribe (static_cast<Subscription *> (channel->subscriptions->pdata[i]));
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

void deliver_signal (gpointer data, GVariant *parameters, gpointer)
{
  Subscription *subscription = static_cast<Subscription *> (data);
  Channel *channel = subscription->channel;
  PluginState *state = channel->state;
  CorvanePlugin *plugin = state->plugin;
  /* Delivery waits for the plugin's setup_signal, and ends when the service goes down. */
  if (plugin == nullptr || !subscription->armed || !state->up || channel->owner == nullptr)
    return;
  if (plugin->handle_signal != nullptr)
    plugin->handle_signal (plugin, channel->index, parameters);
}
