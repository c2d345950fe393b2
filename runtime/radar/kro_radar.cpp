/* The radar utility library: the radar channel number from a setting, else from the environment. */
#include "kro_radar_settings.h"

namespace {

enum class Source { ENVIRONMENT, SET };

Source source = Source::ENVIRONMENT;
gboolean set_has_channel = FALSE;
int set_channel = 0;

} // namespace

gboolean kro_radar_parse_channel (const char *text, int *channel, GError **error)
{
  gint64 number = 0;
  if (!g_ascii_string_to_signed (text, 10, 1, G_MAXINT, &number, error))
    return FALSE;
  *channel = static_cast<int> (number);
  return TRUE;
}

void kro_radar_set_channel (gboolean has_channel, int channel)
{
  source = Source::SET;
  set_has_channel = has_channel;
  set_channel = channel;
}

gboolean kro_radar_channel_from_environment (gboolean *has_channel, int *channel, GError **error)
{
  const char *setting = g_getenv (KRO_RADAR_CHANNEL_ENV);
  *has_channel = FALSE;
  if (setting == nullptr)
    return TRUE;
  if (!kro_radar_parse_channel (setting, channel, error)) {
    g_prefix_error (error, "%s: ", KRO_RADAR_CHANNEL_ENV);
    return FALSE;
  }
  *has_channel = TRUE;
  return TRUE;
}

gboolean kro_is_radar_channel_available (int *channel)
{
  g_return_val_if_fail (channel != nullptr, FALSE);
  if (source == Source::SET) {
    if (set_has_channel)
      *channel = set_channel;
    return set_has_channel;
  }

  g_autoptr (GError) error = nullptr;
  gboolean has_channel = FALSE;
  if (!kro_radar_channel_from_environment (&has_channel, channel, &error)) {
    g_warning ("Ignoring %s", error->message);
    return FALSE;
  }
  return has_channel;
}
