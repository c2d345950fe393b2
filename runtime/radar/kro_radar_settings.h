/* The radar utility library's settings: the radar channel number, which the host works out (from its
 * option, else the environment) and sets before any plugin asks. */
#pragma once

#include <glib.h>

#include "kro_radar.h"

G_BEGIN_DECLS

/* Where the host finds the channel when its option does not give one. */
#define KRO_RADAR_CHANNEL_ENV "CORVANE_RADAR_CHANNEL"

/* Parses a radar channel number: decimal, 1 to G_MAXINT. */
gboolean kro_radar_parse_channel (const char *text, int *channel, GError **error);

/* From now on kro_is_radar_channel_available reports this channel, or (has_channel FALSE) none; until
 * then it reports none. */
void kro_radar_set_channel (gboolean has_channel, int channel);

G_END_DECLS
