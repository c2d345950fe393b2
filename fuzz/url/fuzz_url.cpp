/* The MQTT URL: any text either parses to settings that hold what the parser promises (a host, a port
 * from 1 to 65535, a prefix of one or more levels that a broker takes, without wildcards or empty
 * levels), print back and parse again to the same settings; or it gives one error line of at most
 * 200 bytes. */
#include "fuzz_support.h"
#include "mqtt_config.h"

#include <mosquitto.h>

#include <string>

namespace {

bool same (const MqttUrl &a, const MqttUrl &b)
{
  return a.tls == b.tls && a.user == b.user && a.host == b.host && a.port == b.port && a.prefix == b.prefix;
}

std::string shown (const MqttUrl &url)
{
  return std::string (url.tls ? "tls " : "") + "user " + fuzz_quote (url.user) + " host " +
         fuzz_quote (url.host) + " port " + std::to_string (url.port) + " prefix " + fuzz_quote (url.prefix);
}

void check_settings (const std::string &text, const MqttUrl &url)
{
  const std::string &host = url.host;
  const std::string &prefix = url.prefix;
  fuzz_check (!host.empty () && host.find_first_of (" /@[]") == std::string::npos, "%s gives the host %s",
              fuzz_quote (text).c_str (), fuzz_quote (host).c_str ());
  fuzz_check (url.port >= 1 && url.port <= 65535, "%s gives the port %d", fuzz_quote (text).c_str (),
              url.port);
  fuzz_check (!prefix.empty () && prefix[0] != '$' && prefix.find_first_of ("+#") == std::string::npos,
              "%s gives the prefix %s", fuzz_quote (text).c_str (), fuzz_quote (prefix).c_str ());
  fuzz_check (prefix[0] != '/' && prefix.back () != '/' && prefix.find ("//") == std::string::npos,
              "%s gives a prefix with an empty level: %s", fuzz_quote (text).c_str (),
              fuzz_quote (prefix).c_str ());
  /* The runner publishes under the prefix: its status topic must be one a broker takes. */
  const std::string status = prefix + "/status";
  fuzz_check (mosquitto_validate_utf8 (status.c_str (), static_cast<int> (status.size ())) ==
                      MOSQ_ERR_SUCCESS &&
                  mosquitto_pub_topic_check2 (status.c_str (), status.size ()) == MOSQ_ERR_SUCCESS,
              "a broker refuses the topics under the prefix %s", fuzz_quote (prefix).c_str ());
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
  const std::string printed = mqtt_url_to_string (url);
  MqttUrl again;
  g_autoptr (GError) again_error = nullptr;
  fuzz_check (mqtt_url_parse (printed.c_str (), again, &again_error), "%s prints back as %s, which fails: %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              again_error != nullptr ? again_error->message : "");
  fuzz_check (same (url, again), "%s gives %s, printed %s gives %s", fuzz_quote (text).c_str (),
              shown (url).c_str (), fuzz_quote (printed).c_str (), shown (again).c_str ());
  fuzz_check (mqtt_url_to_string (again) == printed, "%s prints back as %s, then as %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              fuzz_quote (mqtt_url_to_string (again)).c_str ());
  return 0;
}
