/* The host plugin library of the corvane host: D-Bus connections and declared events kept for a
 * plugin, and the callbacks through which the host drives it. */
#pragma once

#include <gio/gio.h>

#include "event_declaration.h"

G_BEGIN_DECLS

typedef struct _CorvanePlugin CorvanePlugin;

typedef void (*CorvanePluginServiceFunc) (CorvanePlugin *plugin);
/* parameters stay the library's: borrow them for the call, ref what you keep. */
typedef void (*CorvanePluginSignalFunc) (CorvanePlugin *plugin, int channel, GVariant *parameters);

/* The base record that every plugin object starts with. The plugin zero-fills it before
 * corvane_plugin_dbus_init and afterwards touches only the members below. */
struct _CorvanePlugin {
  EventProducer *producer; /* handed to event_producer_declare */
  GHashTable *events;      /* GINT_TO_POINTER (slot) -> GINT_TO_POINTER (declaration id) */
  CorvanePluginServiceFunc service_up;
  CorvanePluginServiceFunc service_down;
  CorvanePluginSignalFunc handle_signal;
  gpointer host_private; /* the library's own state; never touched by the plugin */
};

gboolean corvane_plugin_dbus_init (CorvanePlugin *plugin, gpointer host_context);

gboolean corvane_plugin_dbus_setup_connection (CorvanePlugin *plugin, int channel, const char *service_name,
                                               const char *object_path, const char *interface_name,
                                               const char *properties_interface, gpointer user_data);

/* Consumes a floating "(ss)" parameters tuple; returns the "(v)" reply, owned by the caller,
 * or NULL with error set. */
GVariant *corvane_plugin_dbus_get_property (CorvanePlugin *plugin, int channel, GVariant *parameters,
                                            GError **error);

/* From a successful return on, handle_signal is called once per signal with this channel. */
gboolean corvane_plugin_dbus_setup_signal (CorvanePlugin *plugin, int channel, const char *signal_name,
                                           GError **error);

/* values alternates key (const char *) and value address; both are read during the call only,
 * and the list stays the caller's. */
gboolean corvane_plugin_dispatch_event_list (CorvanePlugin *plugin, int slot, GList *values, GError **error);
gboolean corvane_plugin_dispatch_event (CorvanePlugin *plugin, int slot, const char *key,
                                        gconstpointer value);

/* Withdraws the event held under slot; a slot that holds nothing is accepted and ignored. */
gboolean corvane_plugin_undeclare_event (CorvanePlugin *plugin, int slot);

/* Ends every connection, watch and subscription of the plugin. */
gboolean corvane_plugin_dbus_deinit (CorvanePlugin *plugin);

G_END_DECLS
