/* The binding's shared state: made at init, freed by the last of the binding, watches and subscriptions. */
#include "plugin_state.h"

namespace {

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

} // namespace

PluginState *plugin_state_new (CorvanePlugin *plugin, CorvaneHost *host)
{
  PluginState *state = g_new0 (PluginState, 1);
  state->refs = 1;
  state->plugin = plugin;
  state->host = host;
  state->context = g_main_context_ref_thread_default ();
  state->channels = g_ptr_array_new_with_free_func (channel_free);
  return state;
}

PluginState *plugin_state_ref (PluginState *state)
{
  state->refs++;
  return state;
}

void plugin_state_unref (PluginState *state)
{
  g_assert (state->refs > 0);
  if (--state->refs > 0)
    return;
  g_ptr_array_unref (state->channels);
  g_main_context_unref (state->context);
  g_free (state);
}

Channel *plugin_state_add_channel (PluginState *state, int index, const char *service_name,
                                   const char *object_path, const char *interface_name,
                                   const char *properties_interface)
{
  Channel *channel = new Channel{
      state, index, service_name, object_path, interface_name, properties_interface, 0, nullptr, nullptr,
      0,     0};
  channel->subscriptions = g_ptr_array_new_with_free_func (subscription_free);
  g_ptr_array_add (state->channels, channel);
  return channel;
}

Channel *plugin_state_find_channel (PluginState *state, int index)
{
  for (guint i = 0; i < state->channels->len; i++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[i]);
    if (channel->index == index)
      return channel;
  }
  return nullptr;
}
