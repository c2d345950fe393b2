/* Property reads of a channel's owner, held off after a read that timed out. */
#pragma once

#include "plugin_state.h"

#pragma GCC visibility push(hidden)

/* Calls Get with parameters (a "(ss)" tuple, borrowed) on the channel's owner; returns the reply as
 * it came, owned by the caller, or NULL with error set. */
GVariant *property_read (Channel *channel, GVariant *parameters, GError **error);

/* The channel's owner may be read at once again: it answered, or it is a new owner. */
void channel_forget_hang (Channel *channel);

#pragma GCC visibility pop
