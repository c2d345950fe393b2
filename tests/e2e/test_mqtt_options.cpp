/* The MQTT options on the command line: a bad URL or combination is refused with one line. */
#include "mqtt_fixture.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <fstream>

using namespace e2e;

namespace {

TEST (MqttOptions, ABadUrlOrCombinationIsExitTwoWithOneLine)
{
  g_autofree char *dir = g_dir_make_tmp ("corvane-mqtt-options-XXXXXX", nullptr);
  std::string password_file = std::string (dir) + "/password";
  std::ofstream (password_file) << "hunter2\n";
  /* A pipe would hold up the start until something wrote to it. */
  const std::string pipe_file = std::string (dir) + "/pipe";
  ASSERT_EQ (mkfifo (pipe_file.c_str (), 0600), 0);
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--mqtt", "http://127.0.0.1/x"}, "must begin with mqtt:// or mqtts://"},
      {{"--mqtt", "mqtt://127.0.0.1"}, "needs a topic prefix"},
      {{"--mqtt", "mqtt://127.0.0.1:99999/x"}, "not a number from 1 to 65535"},
      {{"--mqtt", "mqtt://127.0.0.1/a/#"}, "must not hold +, #"},
      {{"--mqtt", "mqtt://127.0.0.1/a//b"}, "empty level"},
      {{"--mqtt", "mqtt://user:hunter2@127.0.0.1/x"}, "must not carry a password"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-ca", password_file}, "needs an mqtts:// URL"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-password-file", password_file}, "needs a user name"},
      {{"--mqtt-client-id", "me"}, "--mqtt-client-id needs a broker URL"},
      {{"--mqtt-qos", "0"}, "--mqtt-qos needs a broker URL"},
      {{"--mqtt", "ws://127.0.0.1/x"}, "no WebSocket transport"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-qos", "3"}, "not a number from 0 to 2"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-filter", "tns1:Device//Failure"},
       "not a concrete topic expression"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-filter", "tns1:Device|"}, "not a concrete topic expression"},
      {{"--mqtt", "mqtts://127.0.0.1/x", "--mqtt-cert", password_file}, "go together"},
      {{"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-cert", password_file, "--mqtt-key", password_file},
       "needs an mqtts:// URL"},
      {{"--mqtt", "mqtts://127.0.0.1/x", "--mqtt-cert", password_file, "--mqtt-key", "/nonexistent/key.pem"},
       "--mqtt-key: cannot read /nonexistent/key.pem"},
      {{"--mqtt", "mqtts://127.0.0.1/x", "--mqtt-cert", password_file, "--mqtt-key", pipe_file},
       "--mqtt-key: " + pipe_file + " is not a file"},
      {{"--mqtt", "mqtts://127.0.0.1/x", "--mqtt-ca", dir},
       std::string ("--mqtt-ca: ") + dir + " is not a file"},
      /* The prefix's sweep would clear other integrations' configs, its status take HA's birth topic. */
      {{"--mqtt", "mqtt://127.0.0.1/homeassistant", "--mqtt-discovery", "homeassistant"}, "overlap"},
      {{"--mqtt", "mqtt://127.0.0.1/homeassistant/radar", "--mqtt-discovery", "homeassistant"}, "overlap"},
      {{"--mqtt", "mqtt://127.0.0.1/site", "--mqtt-discovery", "site/ha"}, "overlap"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.options[1]);
    RunnerLaunch launch = plugin_runner ();
    launch.bus = "unix:path=/nonexistent";
    launch.options = c.options;
    launch.wait_ready = false;
    auto started = test_support::start_runner (launch);
    Child &runner = *started;
    auto status = runner.wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 2) << runner.err ().transcript ();
    ASSERT_TRUE (runner.err ().read_to_end (deadline_in ()));
    std::string transcript = runner.err ().transcript ();
    EXPECT_NE (transcript.find (c.message), std::string::npos) << transcript;
    EXPECT_EQ (runner.err ().pending ().size (), 1u) << transcript;
    EXPECT_EQ (transcript.find ("hunter2"), std::string::npos) << transcript;
  }
  (void) g_unlink (password_file.c_str ());
  (void) g_unlink (pipe_file.c_str ());
  (void) g_rmdir (dir);
}

} // namespace
