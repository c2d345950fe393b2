/* What a corvane-host plugin is: a shared library that exports three entry points, begins its
 * object with the CorvanePlugin record and declares its events through the event library. This
 * header adds nothing to link against; it names the entry points' types, the export mark, and the
 * rules the host and the plugin keep.
 *
 * The entry points, looked up by name when the host loads the library:
 *
 *   CorvanePlugin *plugin_create (gpointer host_context);
 *     Allocates the plugin object zero-filled (a CorvanePlugin first, the plugin's own fields after
 *     it), calls corvane_plugin_dbus_init (object, host_context) and then installs the callbacks.
 *     Returns the object, or NULL when it cannot be made (a NULL host_context among others): the
 *     host then stops with an error. host_context is the host's; hand it on, look at nothing in it.
 *
 *   int plugin_initialize (CorvanePlugin *plugin, gpointer user_data);
 *     Sets up the D-Bus connection of each channel with corvane_plugin_dbus_setup_connection, which
 *     gets user_data, unchanged, as its last argument. Returns 1 on success, 0 on failure: the host
 *     then calls plugin_destroy and stops with an error.
 *
 *   void plugin_destroy (CorvanePlugin *plugin);
 *     Calls corvane_plugin_dbus_deinit (plugin) and frees the object. The host has called
 *     service_down before, if the service was up, so nothing is declared any more.
 *
 * A plugin may declare them with a pointer to its own object type in place of CorvanePlugin *, as
 * long as that object begins with the CorvanePlugin record. Functions of the plugin that can fail
 * return 1 (or TRUE) for success and 0 for failure; the callbacks return nothing.
 *
 * Who fills what in the CorvanePlugin record:
 *   - the plugin zero-fills it (with the rest of its object) before corvane_plugin_dbus_init;
 *   - corvane_plugin_dbus_init fills producer, events and host_private;
 *   - the plugin then sets service_up, service_down and handle_signal (one left NULL is not called),
 *     and touches nothing else of the record;
 *   - events maps an event slot, a number of the plugin's choosing, to the declaration id that
 *     event_producer_declare returned: the plugin inserts each (GINT_TO_POINTER on both sides), the
 *     host looks slots up in corvane_plugin_dispatch_event* and removes them in
 *     corvane_plugin_undeclare_event; whatever is still held when the binding ends is withdrawn.
 *
 * The order of calls: plugin_create, plugin_initialize; then, one at a time and from the host's
 * main loop only, service_up when the service gets an owner, handle_signal for each signal
 * subscribed with corvane_plugin_dbus_setup_signal (until the next service_down), service_down when
 * the owner goes, as often as the service comes and goes; last plugin_destroy.
 *
 * Declaring an event: event_declaration_new (0) (the flags: none are defined; pass 0), one
 * event_declaration_add_key_value or event_declaration_add_key per key, then its nice names,
 * namespace, tags and value callback; event_producer_declare (plugin->producer, declaration); the
 * id into events under the event's slot; event_declaration_free. The library copies every string and
 * value it is given; a value callback stays the plugin's until the event is withdrawn.
 */
#pragma once

#include "corvane_plugin.h"

G_BEGIN_DECLS

/* Marks the entry points exported when the library is built with -fvisibility=hidden; nothing else
 * of a plugin needs to be. */
#define CORVANE_PLUGIN_EXPORT __attribute__ ((visibility ("default")))

/* The entry points as the host calls them. */
typedef CorvanePlugin *(*CorvanePluginCreateFunc) (gpointer host_context);
typedef int (*CorvanePluginInitializeFunc) (CorvanePlugin *plugin, gpointer user_data);
typedef void (*CorvanePluginDestroyFunc) (CorvanePlugin *plugin);

G_END_DECLS
