/* The broker settings: the URL, the password and the client id, as the runner works them out once,
 * each checked by libmosquitto's own rules where it is parsed. */
#pragma once

#include "topic_filter.h"

#include <glib.h>

#include <string>
#include <vector>

/* The quality of service of every message unless set. */
#define MQTT_DEFAULT_QOS 1

/* The environment variable that may hold the broker password. */
#define CORVANE_MQTT_PASSWORD_ENV "CORVANE_MQTT_PASSWORD"

struct MqttBroker {
  std::string host; /* without brackets for IPv6 */
  int port = 0;

  bool operator== (const MqttBroker &other) const { return host == other.host && port == other.port; }
};

struct MqttUrl {
  bool tls = false;
  std::string user;                /* empty: none; the same for every broker */
  std::vector<MqttBroker> brokers; /* at least one, in the order they are tried */
  std::string prefix;              /* one or more topic levels, no wildcard, no empty level */

  bool operator== (const MqttUrl &other) const
  {
    return tls == other.tls && user == other.user && brokers == other.brokers && prefix == other.prefix;
  }
};

/* mqtt://[USER@]HOST[:PORT][,HOST[:PORT]...]/PREFIX or mqtts://...; the message never repeats the
 * URL, which might carry a secret. */
gboolean mqtt_url_parse (const char *text, MqttUrl &url, GError **error);

/* The URL that parses back to url: the user escaped, an IPv6 host in brackets, a port where it is
 * not the default. */
std::string mqtt_url_to_string (const MqttUrl &url);

/* How log lines name a broker: HOST:PORT, an IPv6 host in brackets. */
std::string mqtt_broker_name (const MqttBroker &broker);

/* A topic prefix, or Home Assistant's discovery prefix (what names it in the message): one or more
 * levels, no wildcard, no empty level, not the broker's own; a trailing / is dropped. */
gboolean mqtt_topic_prefix_parse (const char *text, const char *what, std::string &prefix, GError **error);

/* The longest string or binary value that MQTT carries: its length goes in two bytes, and
 * libmosquitto writes longer ones cut short. */
#define MQTT_STRING_MAX 65535

/* A text that libmosquitto sends as an MQTT string (a client id, a user name): 1 to MQTT_STRING_MAX
 * bytes that mosquitto_validate_utf8 takes. The message says what is wrong, not the text. */
gboolean mqtt_text_check (const std::string &text, GError **error);

/* A topic that libmosquitto publishes to (and, as a filter, subscribes to): mqtt_text_check and
 * mosquitto_pub_topic_check2. */
gboolean mqtt_topic_check (const std::string &topic, GError **error);

/* A password: binary to MQTT, but a C string to libmosquitto, so no NUL, and at most MQTT_STRING_MAX
 * bytes. */
gboolean mqtt_password_check (const std::string &password, GError **error);

struct MqttConfig {
  MqttUrl url;
  std::string ca_file;   /* mqtts: the CA certificates; empty: the system's */
  std::string cert_file; /* mqtts: the client certificate, with key_file; empty: none */
  std::string key_file;
  std::string password;         /* empty: none */
  std::string client_id;        /* as given, else mqtt_default_client_id's */
  std::string status_topic;     /* PREFIX/status: the runner's online or offline, and its will */
  std::string discovery_prefix; /* Home Assistant's discovery under it; empty: none */
  int qos = 0;                  /* of every message, the will too */
  TopicFilter filter;           /* the events published; empty: all */
};

/* The password in a file: its first line, without the line break (nor a \r before it); the copy
 * read is wiped. The error is the file's, as GLib words it. */
gboolean mqtt_password_from_file (const char *path, std::string &password, GError **error);

/* The client id when none is set: "corvane" and 16 hex digits of a hash of the host's name and the
 * prefix, 23 letters and digits in all. */
std::string mqtt_default_client_id (const std::string &prefix);

/* Characters that brokers refuse in a topic as malformed, by libmosquitto's rules: controls, the
 * non-characters, and what no UTF-8 carries. */
bool mqtt_topic_refuses (gunichar c);
