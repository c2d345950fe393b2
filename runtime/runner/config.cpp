/* corvane-host's configuration: merging the settings, and working them out into typed values. */
#include "config.h"
#include "kro_radar_settings.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

SettingsSource settings_source_new (const HostSettings &command_line)
{
  const HostSettings with_defaults = host_settings_overlay (host_settings_defaults (), command_line);
  return {command_line, *with_defaults.config, command_line.config.has_value ()};
}

gboolean settings_read (const SettingsSource &source, HostSettings &settings, GError **error)
{
  HostSettings merged;
  g_autoptr (GError) local = nullptr;
  if (!host_settings_load_file (source.config_path.c_str (), merged, &local)) {
    if (source.config_named || !g_error_matches (local, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_propagate_error (error, g_steal_pointer (&local));
      return FALSE;
    }
    g_clear_error (&local);
  }
  gboolean has_channel = FALSE;
  int channel = 0;
  g_autoptr (GError) from_environment = nullptr;
  if (!kro_radar_channel_from_environment (&has_channel, &channel, &from_environment)) {
    const char *value = g_getenv (KRO_RADAR_CHANNEL_ENV);
    g_set_error_literal (
        error, from_environment->domain, from_environment->code,
        message_with_value (from_environment->message, value != nullptr ? value : "").c_str ());
    return FALSE;
  }
  if (has_channel)
    merged.radar_channel = Parsed<int>{std::to_string (channel), channel};
  settings = host_settings_overlay (merged, source.command_line);
  return TRUE;
}

const char *output_config_name (const OutputConfig &output)
{
  switch (output.to) {
  case OutputConfig::To::File:
    return output.file.c_str ();
  case OutputConfig::To::Nowhere:
    return HOST_NO_OUTPUT;
  case OutputConfig::To::StandardOutput:
    break;
  }
  return "standard output";
}

HostConfig host_config_local (const HostSettings &settings)
{
  /* Unset values take the defaults of the option table, which --help and the manual show. */
  const HostSettings set = host_settings_overlay (host_settings_defaults (), settings);
  HostConfig config;
  g_autofree char *plugin = g_canonicalize_filename (set.plugin->c_str (), nullptr);
  config.plugin = plugin;
  config.bus = set.bus->value;
  config.bus_name = set.bus->text;
  if (set.radar_channel.has_value ())
    config.radar_channel = set.radar_channel->value;
  config.call_timeout_ms = static_cast<int> (*set.call_timeout_ms);
  if (!set.output.has_value ())
    config.output.to = OutputConfig::To::StandardOutput;
  else if (*set.output == HOST_NO_OUTPUT)
    config.output.to = OutputConfig::To::Nowhere;
  else
    config.output = {OutputConfig::To::File, *set.output, {}};
  config.output.format = set.format->value;
  return config;
}

namespace {

G_GNUC_PRINTF (2, 3) gboolean fail (GError **error, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *message = g_strdup_vprintf (format, args);
  va_end (args);
  g_set_error_literal (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, message);
  return FALSE;
}

/* A file that libmosquitto is to read when it connects, opened now (not read: it may be a key) so
 * that a mistake is said at start; where names the setting. */
gboolean readable_file (const std::string &where, const std::string &path, GError **error)
{
  int fd = g_open (path.c_str (), O_RDONLY | O_CLOEXEC, 0);
  int saved_errno = errno;
  struct stat info = {};
  if (fd >= 0 && fstat (fd, &info) == 0 && !S_ISREG (info.st_mode))
    saved_errno = EISDIR;
  if (fd >= 0)
    (void) g_close (fd, nullptr);
  if (fd < 0 || !S_ISREG (info.st_mode)) {
    g_autofree char *name = g_filename_display_name (path.c_str ());
    return fail (error, "%s: cannot read %s: %s", where.c_str (), name, g_strerror (saved_errno));
  }
  return TRUE;
}

/* The broker settings, checked together; the password from its file or the environment. A message
 * names where each setting it is about stands: the file, the line and the key, or the option. */
gboolean mqtt_config (const HostSettings &settings, std::optional<MqttConfig> &config, GError **error)
{
  auto where = [&] (const char *name) { return host_settings_origin (settings, name); };
  if (!settings.mqtt.has_value ()) {
    for (const char *name : {"mqtt-ca", "mqtt-password-file", "mqtt-client-id", "mqtt-discovery", "mqtt-cert",
                             "mqtt-key", "mqtt-qos", "mqtt-filter"})
      if (host_settings_is_set (settings, name))
        return fail (error, "%s needs a broker URL ([mqtt] url or --mqtt)", where (name).c_str ());
    return TRUE;
  }
  MqttConfig made;
  made.url = settings.mqtt->value;
  if (settings.mqtt_qos.has_value ())
    made.qos = static_cast<int> (*settings.mqtt_qos);
  if (settings.mqtt_filter.has_value ())
    made.filter = settings.mqtt_filter->value;
  if (settings.mqtt_cert.has_value () != settings.mqtt_key.has_value ())
    return fail (error, "%s and %s go together", where ("mqtt-cert").c_str (), where ("mqtt-key").c_str ());
  if (settings.mqtt_cert.has_value ()) {
    if (!made.url.tls)
      return fail (error, "%s needs an mqtts:// URL, and %s is mqtt://", where ("mqtt-cert").c_str (),
                   where ("mqtt").c_str ());
    if (!readable_file (where ("mqtt-cert"), *settings.mqtt_cert, error) ||
        !readable_file (where ("mqtt-key"), *settings.mqtt_key, error))
      return FALSE;
    made.cert_file = *settings.mqtt_cert;
    made.key_file = *settings.mqtt_key;
  }
  if (settings.mqtt_ca.has_value ()) {
    if (!made.url.tls)
      return fail (error, "%s needs an mqtts:// URL, and %s is mqtt://", where ("mqtt-ca").c_str (),
                   where ("mqtt").c_str ());
    if (!g_file_test (settings.mqtt_ca->c_str (), G_FILE_TEST_IS_REGULAR))
      return fail (error, "%s: no file %s", where ("mqtt-ca").c_str (),
                   message_value (settings.mqtt_ca->c_str ()).c_str ());
    made.ca_file = *settings.mqtt_ca;
  }
  std::string password_from;
  if (settings.mqtt_password_file.has_value ()) {
    g_autoptr (GError) local = nullptr;
    password_from = where ("mqtt-password-file");
    if (!mqtt_password_from_file (settings.mqtt_password_file->c_str (), made.password, &local)) {
      g_set_error (error, local->domain, local->code, "%s: %s", password_from.c_str (),
                   message_with_value (local->message, settings.mqtt_password_file->c_str ()).c_str ());
      return FALSE;
    }
  } else if (const char *from_env = g_getenv (CORVANE_MQTT_PASSWORD_ENV)) {
    made.password = from_env;
    password_from = "$" CORVANE_MQTT_PASSWORD_ENV;
  }
  if (!made.password.empty () && made.url.user.empty ())
    return fail (error, "%s: the password of %s needs a user name in the URL (mqtt://USER@HOST/PREFIX)",
                 where ("mqtt").c_str (), password_from.c_str ());
  if (settings.mqtt_client_id.has_value ())
    made.client_id = *settings.mqtt_client_id;
  if (settings.mqtt_discovery.has_value ())
    made.discovery_prefix = settings.mqtt_discovery->value;
  config = std::move (made);
  return TRUE;
}

} // namespace

gboolean host_config_work_out (const HostSettings &settings, HostConfig &config, GError **error)
{
  HostConfig made = host_config_local (settings);
  if (!mqtt_config (settings, made.mqtt, error))
    return FALSE;
  config = std::move (made);
  return TRUE;
}
