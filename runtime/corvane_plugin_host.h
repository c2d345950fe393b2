/* The runner's side of the host plugin library: the host context that a plugin is created with,
 * and what the runner asks of a plugin's binding besides the plugin's own contract. */
#pragma once

#include "corvane_plugin.h"
#include "event_producer.h"

G_BEGIN_DECLS

#define CORVANE_HOST_CALL_TIMEOUT_MS 5000

/* Handed to plugin_create; must outlive the plugin. */
typedef struct {
  GDBusConnection *connection;
  EventProducer *producer;
  int call_timeout_ms; /* of the property read */
} CorvaneHost;

/* TRUE while the service of every channel the plugin set up has an owner on the bus. */
gboolean corvane_plugin_host_service_is_up (CorvanePlugin *plugin);

/* The well-known names that the plugin's channels watch, joined by ", "; free with g_free. */
char *corvane_plugin_host_watched_names (CorvanePlugin *plugin);

/* Ends the name watches and the signal delivery, then calls the plugin's service_down if the
 * service was up, so that the plugin withdraws its events before it is destroyed. */
void corvane_plugin_host_shutdown (CorvanePlugin *plugin);

G_END_DECLS
