/* The plugin's service up and down: start-up with back-off while it leaves no subscription, catching up. */
#include "service_presence.h"

#include "signal_subscriptions.h"

namespace {

gboolean every_channel_has_owner (PluginState *state)
{
  for (guint i = 0; i < state->channels->len; i++)
    if (static_cast<Channel *> (state->channels->pdata[i])->owner == nullptr)
      return FALSE;
  return state->channels->len > 0;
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
    service_stop_retrying (state);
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

} // namespace

void service_come_up (PluginState *state)
{
  if (!state->up && every_channel_has_owner (state)) {
    state->up = TRUE;
    start_up (state);
  }
}

void service_stop_retrying (PluginState *state)
{
  if (state->retry != nullptr) {
    g_source_destroy (state->retry);
    g_clear_pointer (&state->retry, g_source_unref);
  }
  state->retry_ms = 0;
  state->attempts = 0;
}

void service_go_down (PluginState *state)
{
  service_stop_retrying (state);
  if (!state->up)
    return;
  state->up = FALSE;
  disarm_all (state);
  if (state->plugin->service_down != nullptr)
    state->plugin->service_down (state->plugin);
}

void service_fell_behind (guint64 dropped, gpointer data)
{
  PluginState *state = static_cast<PluginState *> (data);
  g_warning ("Fell behind the service's signals: %" G_GUINT64_FORMAT " dropped; reading its state again",
             dropped);
  if (state->plugin == nullptr || !state->up)
    return;
  service_go_down (state);
  service_come_up (state);
}
