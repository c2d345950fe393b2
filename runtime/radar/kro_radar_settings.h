/* The radar utility library's settings: where the radar channel number comes from. */
#pragma once

#include <glib.h>

#include "kro_radar.h"

G_BEGIN_DECLS

/* Read by kro_is_radar_channel_available when no setting was given. */
#define KRO_RADAR_CHANNEL_ENV "CORVANE_RADAR_CHANNEL"

/* Parses a radar channel number: decimal, 1 to G_MAXINT. */
gboolean kro_radar_parse_channel (const char *text, int *channel, GError **error);

/* Reads KRO_RADAR_CHANNEL_ENV: TRUE with *has_channel FALSE when it is unset; FALSE with error
 * (naming the variable) when it holds no channel number. */
gboolean kro_radar_channel_from_environment (gboolean *has_channel, int *channel, GError **error);

/* From now on kro_is_radar_channel_available reports this channel, or (has_channel FALSE) none,
 * whatever the environment says. */
void kro_radar_set_channel (gboolean has_channel, int channel);

G_END_DECLS
