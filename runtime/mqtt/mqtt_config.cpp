/* The broker settings: parsing the URL, reading the password file, the default client id, and the
 * checks of what libmosquitto is handed. */
#include "mqtt_config.h"

#include <mosquitto.h>

#include <cstring>

namespace {

/* The ports of a URL without one. */
constexpr int kDefaultPort = 1883;
constexpr int kDefaultTlsPort = 8883;

int default_port (bool tls) { return tls ? kDefaultTlsPort : kDefaultPort; }

gboolean bad_value (GError **error, const char *why)
{
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s", why);
  return FALSE;
}

/* HOST[:PORT] or [IPV6][:PORT], one broker of the list. */
gboolean parse_broker (const std::string &item, int port_by_default, MqttBroker &broker, GError **error)
{
  std::string port;
  bool has_port = false;
  if (!item.empty () && item[0] == '[') {
    size_t close = item.find (']');
    if (close == std::string::npos)
      return bad_value (error, "an IPv6 host in the URL needs its closing ]");
    broker.host = item.substr (1, close - 1);
    std::string after = item.substr (close + 1);
    if (!after.empty () && after[0] != ':')
      return bad_value (error, "unexpected text after the IPv6 host in the URL");
    has_port = !after.empty ();
    if (has_port)
      port = after.substr (1);
  } else {
    size_t colon = item.find (':');
    broker.host = item.substr (0, colon);
    has_port = colon != std::string::npos;
    if (has_port)
      port = item.substr (colon + 1);
  }
  if (broker.host.empty ())
    return bad_value (error, "the URL has no host, or an empty one in its list of brokers");
  for (char c : broker.host)
    if (g_ascii_iscntrl (c) || c == ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c == ',')
      return bad_value (error, "the host in the URL is not a host name or address");
  broker.port = port_by_default;
  if (has_port) {
    guint64 number = 0;
    if (!g_ascii_string_to_unsigned (port.c_str (), 10, 1, 65535, &number, nullptr))
      return bad_value (error, "the port in the URL is not a number from 1 to 65535");
    broker.port = static_cast<int> (number);
  }
  return TRUE;
}

} // namespace

gboolean mqtt_text_check (const std::string &text, GError **error)
{
  if (text.empty ())
    return bad_value (error, "is empty");
  if (text.size () > MQTT_STRING_MAX)
    return bad_value (error, "is longer than the 65535 bytes that MQTT carries");
  /* The rules of mosquitto_new and mosquitto_username_pw_set, which take nothing else. */
  if (mosquitto_validate_utf8 (text.data (), static_cast<int> (text.size ())) != MOSQ_ERR_SUCCESS)
    return bad_value (error, "is not UTF-8 without control characters, non-characters or NUL, as MQTT requires");
  return TRUE;
}

gboolean mqtt_topic_check (const std::string &topic, GError **error)
{
  if (!mqtt_text_check (topic, error))
    return FALSE;
  if (mosquitto_pub_topic_check2 (topic.data (), topic.size ()) != MOSQ_ERR_SUCCESS)
    return bad_value (error, "is not a topic that libmosquitto publishes to (no + or #)");
  return TRUE;
}

gboolean mqtt_password_check (const std::string &password, GError **error)
{
  if (password.size () > MQTT_STRING_MAX)
    return bad_value (error, "is longer than the 65535 bytes that MQTT carries");
  if (password.find ('\0') != std::string::npos)
    return bad_value (error, "holds a NUL byte, which libmosquitto would take for its end");
  return TRUE;
}

bool mqtt_topic_refuses (gunichar c)
{
  /* libmosquitto's rules are the broker's: the character alone, as it would stand in a topic. */
  char bytes[6];
  const int length = g_unichar_to_utf8 (c, bytes);
  return mosquitto_validate_utf8 (bytes, length) != MOSQ_ERR_SUCCESS;
}

gboolean mqtt_url_parse (const char *text, MqttUrl &url, GError **error)
{
  MqttUrl parsed;
  auto bad = [error] (const char *why) { return bad_value (error, why); };
  const char *rest = nullptr;
  if (g_str_has_prefix (text, "mqtt://")) {
    rest = text + strlen ("mqtt://");
  } else if (g_str_has_prefix (text, "mqtts://")) {
    rest = text + strlen ("mqtts://");
    parsed.tls = true;
  } else if (g_str_has_prefix (text, "ws://") || g_str_has_prefix (text, "wss://")) {
    return bad ("ws:// and wss:// are not offered: libmosquitto has no WebSocket transport for clients; use "
                "mqtt:// or mqtts://");
  } else {
    return bad ("the URL must begin with mqtt:// or mqtts://");
  }
  const char *slash = strchr (rest, '/');
  std::string authority = slash != nullptr ? std::string (rest, slash - rest) : std::string (rest);
  size_t at = authority.rfind ('@');
  if (at != std::string::npos) {
    std::string user = authority.substr (0, at);
    if (user.find (':') != std::string::npos)
      return bad (
          "the URL must not carry a password: use --mqtt-password-file or $" CORVANE_MQTT_PASSWORD_ENV);
    g_autofree char *decoded = g_uri_unescape_string (user.c_str (), nullptr);
    if (decoded == nullptr || *decoded == '\0')
      return bad ("the user name in the URL is empty or badly escaped");
    g_autoptr (GError) refused = nullptr;
    if (!mqtt_text_check (decoded, &refused))
      return bad ((std::string ("the user name in the URL ") + refused->message).c_str ());
    parsed.user = decoded;
    authority.erase (0, at + 1);
  }
  if (authority.empty ())
    return bad ("the URL has no host");
  for (size_t start = 0;;) {
    size_t comma = authority.find (',', start);
    MqttBroker broker;
    if (!parse_broker (authority.substr (start, comma == std::string::npos ? comma : comma - start),
                       default_port (parsed.tls), broker, error))
      return FALSE;
    parsed.brokers.push_back (std::move (broker));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  if (slash == nullptr || slash[1] == '\0')
    return bad ("the URL needs a topic prefix: mqtt://HOST[:PORT][,HOST[:PORT]...]/PREFIX");
  if (!mqtt_topic_prefix_parse (slash + 1, "topic prefix", parsed.prefix, error))
    return FALSE;
  url = parsed;
  return TRUE;
}

gboolean mqtt_topic_prefix_parse (const char *text, const char *what, std::string &prefix, GError **error)
{
  auto bad = [error, what] (const char *why) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "the %s %s", what, why);
    return FALSE;
  };
  std::string parsed = text;
  /* One trailing / is a URL's usual end, not a level. */
  if (!parsed.empty () && parsed.back () == '/')
    parsed.pop_back ();
  if (parsed.empty ())
    return bad ("must not hold an empty level");
  if (parsed[0] == '$')
    return bad ("must not begin with $ (the broker's own topics)");
  for (size_t i = 0; i < parsed.size (); i++) {
    char c = parsed[i];
    /* An & would be taken for the start of an event's Source values by ONVIF's consumers. */
    if (c == '+' || c == '#' || c == '?' || c == '&')
      return bad ("must not hold +, #, ? or &");
    if (c == '/' && (i == 0 || parsed[i - 1] == '/' || i + 1 == parsed.size ()))
      return bad ("must not hold an empty level");
  }
  g_autoptr (GError) refused = nullptr;
  if (!mqtt_topic_check (parsed, &refused))
    return bad (refused->message);
  /* The filter of every topic under it, which the runner subscribes to. */
  const std::string all = parsed + "/#";
  if (all.size () > MQTT_STRING_MAX || mosquitto_sub_topic_check2 (all.data (), all.size ()) != MOSQ_ERR_SUCCESS)
    return bad ("leaves no room for the topics under it in the 65535 bytes that MQTT carries");
  prefix = parsed;
  return TRUE;
}

std::string mqtt_url_to_string (const MqttUrl &url)
{
  std::string text = url.tls ? "mqtts://" : "mqtt://";
  if (!url.user.empty ()) {
    g_autofree char *user = g_uri_escape_string (url.user.c_str (), nullptr, FALSE);
    text += std::string (user) + "@";
  }
  for (size_t i = 0; i < url.brokers.size (); i++) {
    const MqttBroker &broker = url.brokers[i];
    text += i > 0 ? "," : "";
    text += broker.host.find (':') != std::string::npos ? "[" + broker.host + "]" : broker.host;
    if (broker.port != default_port (url.tls))
      text += ":" + std::to_string (broker.port);
  }
  return text + "/" + url.prefix;
}

std::string mqtt_broker_name (const MqttBroker &broker)
{
  std::string host = broker.host.find (':') != std::string::npos ? "[" + broker.host + "]" : broker.host;
  return host + ":" + std::to_string (broker.port);
}

gboolean mqtt_password_from_file (const char *path, std::string &password, GError **error)
{
  g_autofree char *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path, &text, &length, error))
    return FALSE;
  /* The first line, without its line break: whatever an editor adds after it is not part of it. */
  gsize end = 0;
  while (end < length && text[end] != '\n')
    end++;
  if (end > 0 && text[end - 1] == '\r')
    end--;
  password.assign (text, end);
  memset (text, 0, length);
  return TRUE;
}

/* The prefix is part of it: a broker drops the older of two connections with one id, so two
 * runners of one host (or two hosts of one name) would take each other's connection in turn. Both go
 * into a hash, so that the id stays within the 23 letters and digits that every broker must take:
 * 64 bits of it make a clash between two runners of a broker most unlikely. */
std::string mqtt_default_client_id (const std::string &prefix)
{
  g_autoptr (GChecksum) checksum = g_checksum_new (G_CHECKSUM_SHA256);
  const char *host = g_get_host_name ();
  g_checksum_update (checksum, reinterpret_cast<const guchar *> (host), strlen (host) + 1);
  g_checksum_update (checksum, reinterpret_cast<const guchar *> (prefix.data ()), prefix.size ());
  return std::string ("corvane") + std::string (g_checksum_get_string (checksum), 16);
}
