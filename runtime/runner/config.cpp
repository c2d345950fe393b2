/* corvane-host's configuration: merging the settings, and working them out into typed values. */
#include "config.h"
#include "discovery.h"
#include "kro_radar_settings.h"
#include "topic_mapping.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

gboolean settings_source_new (const HostSettings &command_line, SettingsSource &source, GError **error)
{
  const HostSettings with_defaults = host_settings_overlay (host_settings_defaults (), command_line);
  SettingsSource made = {command_line, {}, *with_defaults.config, command_line.config.has_value ()};
  g_autoptr (GError) local = nullptr;
  /* The channel is checked as the option is, and named as the variable in messages. */
  if (const char *channel = g_getenv (KRO_RADAR_CHANNEL_ENV))
    if (!host_settings_store ("radar-channel", channel, "$" KRO_RADAR_CHANNEL_ENV, made.environment,
                              &local)) {
      g_set_error (error, local->domain, local->code, "$%s: %s", KRO_RADAR_CHANNEL_ENV, local->message);
      return FALSE;
    }
  if (const char *bytes = g_getenv (CORVANE_HOST_QUEUE_BYTES_ENV)) {
    guint64 number = 0;
    if (!g_ascii_string_to_unsigned (bytes, 10, 1, G_MAXSIZE, &number, nullptr)) {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "$%s: %s is not a number of bytes",
                   CORVANE_HOST_QUEUE_BYTES_ENV, message_value (bytes).c_str ());
      return FALSE;
    }
    made.environment.record_queue_bytes = number;
  }
  source = std::move (made);
  return TRUE;
}

gboolean settings_read (const SettingsSource &source, HostSettings &settings, GError **error,
                        bool *file_found)
{
  HostSettings merged;
  g_autoptr (GError) local = nullptr;
  bool found = true;
  if (!host_settings_load_file (source.config_path.c_str (), merged, &local)) {
    if (source.config_named || !g_error_matches (local, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_propagate_error (error, g_steal_pointer (&local));
      return FALSE;
    }
    found = false;
  }
  merged = host_settings_overlay (merged, source.environment);
  merged.record_queue_bytes = source.environment.record_queue_bytes;
  settings = host_settings_overlay (merged, source.command_line);
  if (file_found != nullptr)
    *file_found = found;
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
  config.plugin = set.plugin->value;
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
  config.record_queue_bytes = static_cast<gsize> (settings.record_queue_bytes.value_or (0));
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
 * that a mistake is said at start; where names the setting. Opened without waiting, so that a pipe
 * named there is refused rather than waited on for a writer. */
gboolean readable_file (const std::string &where, const std::string &path, GError **error)
{
  int fd = g_open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  const int saved_errno = errno;
  struct stat info = {};
  const bool regular = fd >= 0 && fstat (fd, &info) == 0 && S_ISREG (info.st_mode);
  if (fd >= 0)
    (void) g_close (fd, nullptr);
  if (fd < 0)
    return fail (error, "%s: cannot read %s: %s", where.c_str (), message_value (path.c_str ()).c_str (),
                 g_strerror (saved_errno));
  if (!regular)
    return fail (error, "%s: %s is not a file", where.c_str (), message_value (path.c_str ()).c_str ());
  return TRUE;
}

/* The broker settings, checked together; the password from its file or the environment. A message
 * names where each setting it is about stands: the file, the line and the key, or the option. */
gboolean mqtt_config (const HostSettings &settings, std::optional<MqttConfig> &config, GError **error)
{
  /* What libmosquitto refuses of a value, said with where the value stands. */
  auto refused = [error] (const std::string &where, const char *what, const std::string &value,
                          gboolean (*check) (const std::string &, GError **)) -> gboolean {
    g_autoptr (GError) local = nullptr;
    if (check (value, &local))
      return TRUE;
    return fail (error, "%s: %s %s", where.c_str (), what, local->message);
  };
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
  made.qos = static_cast<int> (settings.mqtt_qos.value_or (MQTT_DEFAULT_QOS));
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
    if (!readable_file (where ("mqtt-ca"), *settings.mqtt_ca, error))
      return FALSE;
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
  if (!made.password.empty () && !refused (password_from, "the password", made.password, mqtt_password_check))
    return FALSE;
  made.client_id = settings.mqtt_client_id.has_value () ? *settings.mqtt_client_id
                                                        : mqtt_default_client_id (made.url.prefix);
  /* Topics built from the prefixes are longer than each: the longest must still be one. */
  made.status_topic = made.url.prefix + "/" + kMqttStatusLevel;
  if (!refused (where ("mqtt"), "the status topic", made.status_topic, mqtt_topic_check))
    return FALSE;
  if (settings.mqtt_discovery.has_value ()) {
    made.discovery_prefix = settings.mqtt_discovery->value;
    /* The runner clears whatever it finds under its prefix that it does not hold, and its status is
     * PREFIX/status: a prefix in the discovery tree (or holding it) would clear other
     * integrations' configs and take Home Assistant's own birth topic. */
    const auto under = [] (const std::string &topic, const std::string &prefix) {
      return topic == prefix || topic.compare (0, prefix.size () + 1, prefix + "/") == 0;
    };
    if (under (made.url.prefix, made.discovery_prefix) || under (made.discovery_prefix, made.url.prefix))
      return fail (error, "%s: the discovery prefix and the topic prefix of %s overlap; give them apart",
                   where ("mqtt-discovery").c_str (), where ("mqtt").c_str ());
    const DiscoveryDevice device =
        mqtt_discovery_device (made.discovery_prefix, made.url.prefix, made.status_topic, "", "", made.qos);
    if (!refused (where ("mqtt-discovery"), "the discovery topic", device.config_topic, mqtt_topic_check))
      return FALSE;
  }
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
