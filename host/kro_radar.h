/* The radar utility library. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* True when the device has a radar channel; its number is then stored in *channel. */
gboolean kro_is_radar_channel_available (int *channel);

G_END_DECLS
