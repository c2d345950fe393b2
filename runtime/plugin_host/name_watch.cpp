/* The name watch: a channel follows its service's owner, and subscribes on each new one. */
#include "name_watch.h"

#include "property_reads.h"
#include "service_presence.h"
#include "signal_subscriptions.h"

namespace {

void channel_watch_notify (gpointer data) { plugin_state_unref (static_cast<Channel *> (data)->state); }

void on_name_appeared (GDBusConnection *, const char *, const char *name_owner, gpointer user_data)
{
  Channel *channel = static_cast<Channel *> (user_data);
  PluginState *state = channel->state;

  /* A new owner without a vanishing in between: the old owner's subscriptions and the plugin's
   * view of the service go first. */
  if (channel->owner != nullptr && g_strcmp0 (channel->owner, name_owner) != 0) {
    channel_unsubscribe_all (channel);
    g_clear_pointer (&channel->owner, g_free);
    service_go_down (state);
  }
  if (channel->owner != nullptr)
    return;
  channel->owner = g_strdup (name_owner);
  channel_forget_hang (channel);
  /* Subscribed before service_up, so that nothing the new owner sends while the plugin starts up
   * is lost; delivery waits for the plugin's setup_signal. */
  channel_subscribe_all (channel);
  service_come_up (state);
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
  service_go_down (channel->state);
}

} // namespace

void name_watch_start (Channel *channel)
{
  PluginState *state = channel->state;
  (void) plugin_state_ref (state);
  channel->watch_id = g_bus_watch_name_on_connection (state->host->connection, channel->service_name.c_str (),
                                                      G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                                      on_name_vanished, channel, channel_watch_notify);
}

void name_watch_end_all (PluginState *state)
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
