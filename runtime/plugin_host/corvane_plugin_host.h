/* The runner's side of the host plugin library: the host context that a plugin is created with,
 * and what the runner asks of a plugin's binding besides the plugin's own contract. */
#pragma once

#include "corvane_plugin.h"
#include "event_producer.h"

G_BEGIN_DECLS

#define CORVANE_HOST_CALL_TIMEOUT_MS 5000
/* The longest wait before another start-up, and before another read of an owner that did not
 * answer. */
#define CORVANE_HOST_RETRY_MAX_MS 60000

/* Handed to plugin_create; must outlive the plugin. Fields after call_timeout_ms may stay zero. */
typedef struct {
  GDBusConnection *connection;
  EventProducer *producer;
  /* Of each call to the service. An owner that let a read time out is not read again for as long
   * (doubling with each further timeout, up to CORVANE_HOST_RETRY_MAX_MS) unless the owner changes:
   * reads in between fail at once with G_IO_ERROR_TIMED_OUT. */
  int call_timeout_ms;
  /* Cancelled when the host stops: every call pending or to come fails at once. May be NULL. */
  GCancellable *cancellable;
  /* While the service is up and the plugin not subscribed after its start-up, the start-up runs
   * again after this many ms, doubling up to CORVANE_HOST_RETRY_MAX_MS. 0: never. */
  int start_up_retry_ms;
  /* Signals of the plugin's subscriptions kept for the main loop at most, 0 for 16384; past it they
   * are dropped, and once the loop has caught up the plugin sees its service go down and come back. */
  guint signal_backlog;
} CorvaneHost;

/* TRUE while the service of every channel the plugin set up has an owner on the bus. */
gboolean corvane_plugin_host_service_is_up (CorvanePlugin *plugin);

/* The well-known names that the plugin's channels watch, joined by ", "; free with g_free. */
char *corvane_plugin_host_watched_names (CorvanePlugin *plugin);

/* Ends the name watches and the signal delivery, then calls the plugin's service_down if the
 * service was up, so that the plugin withdraws its events before it is destroyed. */
void corvane_plugin_host_shutdown (CorvanePlugin *plugin);

G_END_DECLS
