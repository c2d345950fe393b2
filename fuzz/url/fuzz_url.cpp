/* The MQTT URL: any text either parses to settings that hold what the parser promises (one or more
 * brokers, each a host and a port from 1 to 65535, a prefix of one or more levels that a broker takes, without wildcards or empty
 * levels), print back and parse again to the same settings; or it gives one error line of at most
 * 200 bytes. */
#include "fuzz_support.h"
#include "mqtt_config.h"

#include <mosquitto.h>

#include <string>

namespace {

std::string shown (const MqttUrl &url)
{
  std::string text = std::string (url.tls ? "tls " : "") + "user " + fuzz_quote (url.user);
  for (const MqttBroker &broker : url.brokers)
    text += " host " + fuzz_quote (broker.host) + " port " + std::to_string (broker.port);
  return text + " prefix " + fuzz_quote (url.prefix);
}

void check_settings (const std::string &text, const MqttUrl &url)
{
  const std::string &prefix = url.prefix;
  fuzz_check (!url.brokers.empty (), "%s gives no broker", fuzz_quote (text).c_str ());
  for (const MqttBroker &broker : url.brokers) {
    fuzz_check (!broker.host.empty () && broker.host.find_first_of (" /@[],") == std::string::npos,
                "%s gives the host %s", fuzz_quote (text).c_str (), fuzz_quote (broker.host).c_str ());
    fuzz_check (broker.port >= 1 && broker.port <= 65535, "%s gives the port %d", fuzz_quote (text).c_str (),
                broker.port);
  }
  fuzz_check (!prefix.empty () && prefix[0] != '$' && prefix.find_first_of ("+#") == std::string::npos,
              "%s gives the prefix %s", fuzz_quote (text).c_str (), fuzz_quote (prefix).c_str ());
  fuzz_check (prefix[0] != '/' && prefix.back () != '/' && prefix.find ("//") == std::string::npos,
              "%s gives a prefix with an empty level: %s", fuzz_quote (text).c_str (),
              fuzz_quote (prefix).c_str ());
  /* The runner publishes under the prefix: its status topic must be one a broker takes (its length
   * is checked with the rest of the configuration). */
  const std::string status = prefix + "/status";
  fuzz_check (
      status.size () > MQTT_STRING_MAX ||
          (mosquitto_validate_utf8 (status.c_str (), static_cast<int> (status.size ())) == MOSQ_ERR_SUCCESS &&
           mosquitto_pub_topic_check2 (status.c_str (), status.size ()) == MOSQ_ERR_SUCCESS),
      "a broker refuses the topics under the prefix %s", fuzz_quote (prefix).c_str ());
}

/* The client that libmosquitto sets up of it (no connection): its default id, its user name, and its
 * will on the status topic, each taken. */
void check_client (const std::string &text, const MqttUrl &url)
{
  static const int initialised G_GNUC_UNUSED = mosquitto_lib_init ();
  struct mosquitto *client = mosquitto_new (mqtt_default_client_id (url.prefix).c_str (), true, nullptr);
  fuzz_check (client != nullptr, "mosquitto_new refuses the default client id of %s",
              fuzz_quote (text).c_str ());
  if (!url.user.empty ())
    fuzz_check (mosquitto_username_pw_set (client, url.user.c_str (), nullptr) == MOSQ_ERR_SUCCESS,
                "%s gives the user name %s, which mosquitto_username_pw_set refuses",
                fuzz_quote (text).c_str (), fuzz_quote (url.user).c_str ());
  const std::string status = url.prefix + "/status";
  if (status.size () <= MQTT_STRING_MAX)
    fuzz_check (mosquitto_will_set (client, status.c_str (), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS,
                "%s gives the will topic %s, which mosquitto_will_set refuses", fuzz_quote (text).c_str (),
                fuzz_quote (status).c_str ());
  mosquitto_destroy (client);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzInput in (data, size);
  const std::string text = in.rest ();
  MqttUrl url;
  g_autoptr (GError) error = nullptr;
  if (!mqtt_url_parse (text.c_str (), url, &error)) {
    fuzz_check_error_line (error, "the URL");
    return 0;
  }
  fuzz_check (error == nullptr, "the URL parsed with an error set");
  check_settings (text, url);
  check_client (text, url);
  const std::string printed = mqtt_url_to_string (url);
  MqttUrl again;
  g_autoptr (GError) again_error = nullptr;
  fuzz_check (mqtt_url_parse (printed.c_str (), again, &again_error), "%s prints back as %s, which fails: %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              again_error != nullptr ? again_error->message : "");
  fuzz_check (url == again, "%s gives %s, printed %s gives %s", fuzz_quote (text).c_str (),
              shown (url).c_str (), fuzz_quote (printed).c_str (), shown (again).c_str ());
  fuzz_check (mqtt_url_to_string (again) == printed, "%s prints back as %s, then as %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              fuzz_quote (mqtt_url_to_string (again)).c_str ());
  return 0;
}
