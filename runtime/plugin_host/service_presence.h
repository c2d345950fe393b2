/* The plugin's view of its service: up while every channel has an owner, with the start-up retried. */
#pragma once

#include "plugin_state.h"

#pragma GCC visibility push(hidden)

/* If the service is not up yet and every channel has an owner, it is up now: the plugin starts up. */
void service_come_up (PluginState *state);

/* The service is down: retries end and the plugin, if it saw the service up, sees it go down. */
void service_go_down (PluginState *state);

/* No further start-up is scheduled. */
void service_stop_retrying (PluginState *state);

/* The inbox's fell-behind callback, with the PluginState *state: the plugin missed changes, so it
 * sees the service go down and come back, reading its state anew. */
void service_fell_behind (guint64 dropped, gpointer state);

#pragma GCC visibility pop
