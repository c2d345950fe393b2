/* The state of one plugin's binding that the library's parts share: its channels, their owners and subscriptions. */
#pragma once

#include "corvane_plugin_host.h"
#include "signal_inbox.h"

#include <string>

#pragma GCC visibility push(hidden)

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
  SignalInbox *inbox; /* from init to deinit */
};

/* One reference, on the calling thread's default context, without channels or inbox. */
PluginState *plugin_state_new (CorvanePlugin *plugin, CorvaneHost *host);
PluginState *plugin_state_ref (PluginState *state);
void plugin_state_unref (PluginState *state);

/* A new channel of the state, with no watch, owner or subscription yet; the state owns it. */
Channel *plugin_state_add_channel (PluginState *state, int index, const char *service_name,
                                   const char *object_path, const char *interface_name,
                                   const char *properties_interface);
Channel *plugin_state_find_channel (PluginState *state, int index);

#pragma GCC visibility pop
