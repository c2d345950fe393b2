/* The configuration file: any text either loads to settings that print back as a file that loads to
 * the same settings and prints the same again, or gives one error line of at most 200 bytes as the
 * runner writes it. Settings that load are worked out as the runner does, and a broker configuration
 * that comes of them is taken by libmosquitto: a client made with its id, its user name and its will. */
#include "config.h"
#include "fuzz_support.h"
#include "message_text.h"
#include "options.h"

#include <mosquitto.h>

#include <string>

namespace {

/* Where the packages install it: the messages name it. */
constexpr char kPath[] = "/etc/corvane/corvane-host.conf";

std::string load (const std::string &text, HostSettings &settings, const char *what)
{
  g_autoptr (GError) error = nullptr;
  if (!host_settings_load_text (kPath, text.c_str (), settings, &error)) {
    fuzz_check (error != nullptr, "%s failed without a message", what);
    /* As the runner writes it. */
    g_autoptr (GString) line = g_string_new (nullptr);
    message_append_one_line (line, error->message);
    fuzz_check_error_line (std::string (line->str, line->len), what);
    return error->message;
  }
  fuzz_check (error == nullptr, "%s loaded with an error set", what);
  return {};
}

/* What libmosquitto is handed of the broker settings, as a client is set up (no connection). */
void check_taken_by_libmosquitto (const std::string &text, const MqttConfig &mqtt)
{
  static const int initialised G_GNUC_UNUSED = mosquitto_lib_init ();
  const std::string shown = fuzz_quote (text);
  const char *quoted = shown.c_str ();
  for (const std::string *topic : {&mqtt.status_topic, &mqtt.url.prefix})
    fuzz_check (mosquitto_validate_utf8 (topic->c_str (), static_cast<int> (topic->size ())) ==
                        MOSQ_ERR_SUCCESS &&
                    mosquitto_pub_topic_check2 (topic->c_str (), topic->size ()) == MOSQ_ERR_SUCCESS,
                "%s gives the topic %s, which libmosquitto refuses", quoted, fuzz_quote (*topic).c_str ());
  const std::string all = mqtt.url.prefix + "/#";
  fuzz_check (mosquitto_sub_topic_check2 (all.c_str (), all.size ()) == MOSQ_ERR_SUCCESS,
              "%s gives the filter %s, which libmosquitto refuses", quoted, fuzz_quote (all).c_str ());
  fuzz_check (mqtt.qos >= 0 && mqtt.qos <= 2, "%s gives the quality of service %d", quoted, mqtt.qos);
  struct mosquitto *client = mosquitto_new (mqtt.client_id.c_str (), true, nullptr);
  fuzz_check (client != nullptr, "%s gives the client id %s, which mosquitto_new refuses", quoted,
              fuzz_quote (mqtt.client_id).c_str ());
  fuzz_check (mosquitto_will_set (client, mqtt.status_topic.c_str (), 7, "offline", mqtt.qos, true) ==
                  MOSQ_ERR_SUCCESS,
              "%s gives the will topic %s, which mosquitto_will_set refuses", quoted,
              fuzz_quote (mqtt.status_topic).c_str ());
  if (!mqtt.url.user.empty ())
    fuzz_check (mosquitto_username_pw_set (client, mqtt.url.user.c_str (), nullptr) == MOSQ_ERR_SUCCESS,
                "%s gives the user name %s, which mosquitto_username_pw_set refuses", quoted,
                fuzz_quote (mqtt.url.user).c_str ());
  mosquitto_destroy (client);
}

/* The settings worked out as the runner does; the files that it would read left out, since they name
 * files of this machine. */
void work_out (const std::string &text, HostSettings settings)
{
  for (std::optional<std::string> HostSettings::*file :
       {&HostSettings::mqtt_ca, &HostSettings::mqtt_password_file, &HostSettings::mqtt_cert,
        &HostSettings::mqtt_key})
    (settings.*file).reset ();
  HostConfig config;
  g_autoptr (GError) error = nullptr;
  if (!host_config_work_out (settings, config, &error)) {
    fuzz_check_error_line (error, "the settings worked out");
    return;
  }
  if (config.mqtt.has_value ())
    check_taken_by_libmosquitto (text, *config.mqtt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzInput in (data, size);
  const std::string text = in.rest ();
  HostSettings settings;
  if (!load (text, settings, "the file").empty ())
    return 0;
  const std::string printed = host_settings_to_file (settings);
  HostSettings again;
  const std::string failed = load (printed, again, "the file printed back");
  fuzz_check (failed.empty (), "%s prints back as %s, which does not load: %s", fuzz_quote (text).c_str (),
              fuzz_quote (printed).c_str (), failed.c_str ());
  for (const OptionRow &row : host_options ())
    fuzz_check (row.group == nullptr || !host_settings_differ (row, settings, again),
                "%s prints back as %s, which loads to another %s", fuzz_quote (text).c_str (),
                fuzz_quote (printed).c_str (), option_row_label (row, true).c_str ());
  fuzz_check (host_settings_to_file (again) == printed, "%s prints back as %s, then as %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              fuzz_quote (host_settings_to_file (again)).c_str ());
  work_out (text, settings);
  return 0;
}
