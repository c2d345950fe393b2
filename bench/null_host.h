/* A host for the in-process benchmarks whose platform functions do only what the plugin's contract
 * makes them do, so that what is measured is the plugin's own work. */
#pragma once

#include <glib.h>

/* The "(v)" reply that every property read hands out, each time with a new reference. Takes over
 * the caller's reference (not a floating one); NULL drops it. */
void null_host_set_reply (GVariant *reply);

/* The context pointer to give plugin_create. */
gpointer null_host_context (void);
