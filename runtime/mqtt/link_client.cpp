/* The libmosquitto client object: its id, options, will, account and TLS, each setting checked by
 * libmosquitto itself; one it refuses is an error, never a setting silently left out. */
#include "link_private.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kSystemCaFolder[] = "/etc/ssl/certs";

/* A client key that needs a passphrase is refused: without this OpenSSL would ask for it on the
 * terminal, and a daemon has none. */
int no_passphrase (char *, int, int, void *) { return 0; }

/* FALSE with error set when rc is a failure. */
gboolean check (int rc, const char *what, GError **error)
{
  if (rc == MOSQ_ERR_SUCCESS)
    return TRUE;
  g_set_error (error, MQTT_LINK_ERROR, rc, "libmosquitto refuses %s: %s", what,
               link_clause (mosquitto_strerror (rc)).c_str ());
  return FALSE;
}

gboolean setup_tls (struct mosquitto *mosq, const MqttConfig &config, GError **error)
{
  if (config.ca_file.empty () && !check (mosquitto_int_option (mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                                         "the system's CA certificates", error))
    return FALSE;
  const bool cert = !config.cert_file.empty ();
  if (config.ca_file.empty () && !cert)
    return TRUE;
  /* libmosquitto takes a client certificate only beside a CA file or folder: without a CA file, the
   * system's folder, whose certificates it loads anyway. */
  const char *ca_file = config.ca_file.empty () ? nullptr : config.ca_file.c_str ();
  return check (mosquitto_tls_set (mosq, ca_file, ca_file == nullptr ? kSystemCaFolder : nullptr,
                                   cert ? config.cert_file.c_str () : nullptr,
                                   cert ? config.key_file.c_str () : nullptr, no_passphrase),
                "the TLS files", error);
}

/* The settings of a client object made just now; FALSE with error set when one is refused. */
gboolean set_up (MqttLink *link, struct mosquitto *mosq, GError **error)
{
  const MqttConfig &config = link->config;
  if (!check (mosquitto_threaded_set (mosq, true), "a thread of our own", error) ||
      /* The window is the caller's: libmosquitto sends it all without waiting for acknowledgements. */
      !check (mosquitto_max_inflight_messages_set (mosq, link->window), "the window", error) ||
      /* Small messages, each awaited: without this, Nagle's algorithm holds them back. */
      !check (mosquitto_int_option (mosq, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY", error))
    return FALSE;
  link_set_callbacks (mosq);
  std::string will = "the will on " + link->will_topic;
  if (link->will && !check (mosquitto_will_set (mosq, link->will_topic.c_str (),
                                                static_cast<int> (link->will_payload.size ()),
                                                link->will_payload.data (), link->qos, true),
                            will.c_str (), error))
    return FALSE;
  /* Neither value goes into the error: it is a log line, and one of them is the password. */
  if (!config.url.user.empty () &&
      !check (mosquitto_username_pw_set (mosq, config.url.user.c_str (),
                                         config.password.empty () ? nullptr : config.password.c_str ()),
              "the user name or password", error))
    return FALSE;
  return !config.url.tls || setup_tls (mosq, config, error);
}

} // namespace

struct mosquitto *link_client_new (MqttLink *link, GError **error)
{
  const MqttConfig &config = link->config;
  /* Its default is worked out with the rest of the configuration. */
  const std::string &client_id = config.client_id;
  struct mosquitto *mosq = mosquitto_new (client_id.c_str (), true, link);
  if (mosq == nullptr) {
    /* errno says only ENOMEM reliably: the id's own fault is told by libmosquitto's UTF-8 rules. */
    int rc = errno == ENOMEM
                 ? MOSQ_ERR_NOMEM
                 : mosquitto_validate_utf8 (client_id.c_str (), static_cast<int> (client_id.size ()));
    if (rc == MOSQ_ERR_SUCCESS)
      rc = MOSQ_ERR_INVAL;
    g_autofree char *escaped = g_strescape (client_id.c_str (), nullptr);
    g_set_error (error, MQTT_LINK_ERROR, rc, "libmosquitto refuses the client id \"%s\": %s", escaped,
                 link_clause (mosquitto_strerror (rc)).c_str ());
    return nullptr;
  }
  if (!set_up (link, mosq, error)) {
    mosquitto_destroy (mosq);
    return nullptr;
  }
  return mosq;
}
