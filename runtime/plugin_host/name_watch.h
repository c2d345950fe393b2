/* The watch of each channel's service name: the owner that its subscriptions and reads go to. */
#pragma once

#include "plugin_state.h"

#pragma GCC visibility push(hidden)

/* Watches the channel's service name on the host's connection from now on. */
void name_watch_start (Channel *channel);

/* Every channel's watch ended, its subscriptions off the bus and its owner forgotten. */
void name_watch_end_all (PluginState *state);

#pragma GCC visibility pop
