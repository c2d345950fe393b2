/* The radar failure plugin: turns the radar service's failure reporting into declared events. */
#pragma once

#include "corvane_plugin.h"

G_BEGIN_DECLS

#define RADAR_EXPORT __attribute__ ((visibility ("default")))

/* The aggregate channel whose failure events follow every radar channel's changes. */
#define ANY_CHANNEL (-1)

typedef struct _RadarFailurePlugin RadarFailurePlugin;

/* User data of a failure event's "disruption" value callback: the cell it answers from. */
typedef struct {
  RadarFailurePlugin *plugin;
  int index;
} PropertyContext;

/* With n = reason_count: states and contexts hold 2n cells, the row of channel 1 (cell of code r
 * at r) then the Any row (at n + r). Event slots come in blocks of n + 2, block 0 for the Any
 * channel and block c for channel c: failure event of code r at c(n + 2) + r, tampering event at
 * c(n + 2) + n, scene-change event at c(n + 2) + n + 1. */
struct _RadarFailurePlugin {
  CorvanePlugin base;       /* first, so that the object is also the host's base record */
  int registered;           /* 1 while subscribed to the radar service's signal */
  GVariant *failure_status; /* "a{sv}" the declared events were built from, or NULL */
  int reason_count;
  int *states;
  int channel_count;
  int channel_offset;        /* channel index + offset = the published channel number */
  PropertyContext *contexts; /* a filled record marks a declared failure event */
};

/* Entry points. */
RADAR_EXPORT RadarFailurePlugin *plugin_create (gpointer host_context);
RADAR_EXPORT int plugin_initialize (RadarFailurePlugin *plugin, gpointer user_data);
/* Withdraws whatever is still declared, then tears the host binding down and frees the object. */
RADAR_EXPORT void plugin_destroy (RadarFailurePlugin *plugin);

/* Declarations. reason_count, states and contexts must be in place and the state cell filled. */
RADAR_EXPORT gboolean radar_register_event (RadarFailurePlugin *plugin, int channel, int reason,
                                            const char *reason_name);
RADAR_EXPORT gboolean radar_register_tampering_event (RadarFailurePlugin *plugin, int channel, int state);

/* Start-up, installed as the service-up callback. */
RADAR_EXPORT void radar_service_up (RadarFailurePlugin *plugin);
RADAR_EXPORT int radar_setup_event (RadarFailurePlugin *plugin, int channel);

/* Signal handling, installed as the signal callback; parameters stay the caller's. */
RADAR_EXPORT void radar_handle_signal (RadarFailurePlugin *plugin, int channel, GVariant *parameters);
RADAR_EXPORT void radar_send_failure_event (RadarFailurePlugin *plugin, int channel, int reason, int state);
RADAR_EXPORT void radar_send_tampering_event (RadarFailurePlugin *plugin, int channel, int state);

/* Shut-down, installed as the service-down callback. */
RADAR_EXPORT void radar_service_down (RadarFailurePlugin *plugin);

G_END_DECLS
