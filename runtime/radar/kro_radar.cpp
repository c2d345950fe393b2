/* The radar utility library: the radar channel number that the host set. */
#include "kro_radar_settings.h"

namespace {

gboolean set_has_channel = FALSE;
int set_channel = 0;

} // namespace

gboolean kro_radar_parse_channel (const char *text, int *channel, GError **error)
{
  gint64 number = 0;
  // The bounds keep the later cast to int lossless: "6" gives 6, while "0", "6x" or 2147483648
  // fails here and leaves *channel untouched.
  if (!g_ascii_string_to_signed (text, 10, 1, G_MAXINT, &number, error))
    return FALSE;
  *channel = static_cast<int> (number);
  return TRUE;
}

void kro_radar_set_channel (gboolean has_channel, int channel)
{
  set_has_channel = has_channel;
  set_channel = channel;
}

gboolean kro_is_radar_channel_available (int *channel)
{
  g_return_val_if_fail (channel != nullptr, FALSE);
  // With no channel set, the caller's *channel keeps its old value, so only the return value tells
  // whether it is meaningful.
  if (set_has_channel)
    *channel = set_channel;
  return set_has_channel;
}
