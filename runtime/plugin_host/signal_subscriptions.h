/* The plugin's signal subscriptions: on the current owner of their channel, delivered once armed. */
#pragma once

#include "plugin_state.h"

#pragma GCC visibility push(hidden)

/* Finds or adds the channel's subscription to signal_name, subscribes it on the current owner and
 * arms it once the bus has its match rule. */
void channel_setup_signal (Channel *channel, const char *signal_name);

/* Every subscription of the channel on its current owner, if it has one; delivery waits for the arming. */
void channel_subscribe_all (Channel *channel);
/* Every subscription of the channel off the bus and disarmed; what the inbox still holds of them is dropped. */
void channel_unsubscribe_all (Channel *channel);

/* Every subscription of the state waits for the plugin's next setup_signal. */
void disarm_all (PluginState *state);
/* TRUE if the plugin has a subscription armed. */
gboolean plugin_subscribed (PluginState *state);

/* A signal of the Subscription *subscription, on the main thread, in the order the bus sent it: to
 * the plugin if the subscription is armed and the service up. The inbox's deliver callback. */
void deliver_signal (gpointer subscription, GVariant *parameters, gpointer unused);

#pragma GCC visibility pop
