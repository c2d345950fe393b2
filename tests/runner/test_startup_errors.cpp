/* corvane-host refusing to start: option and start-up errors, each one line on standard error
 * with the usual exit code, and a closed standard output or error. */
#include "runner_fixture.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner_test {
namespace {

struct BadStart {
  const char *what;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;
  const char *says;
};

TEST (RunnerStart, FailsWithOneLineAndTheUsualExitCode)
{
  const std::string bus = test_bus_address ();
  const BadStart cases[] = {
      {"unknown option", {"--bogus"}, {}, 2, "Unknown option"},
      {"unknown format", {"--format", "xml"}, {}, 2, "xml"},
      {"radar channel not a number", {"--radar-channel", "two"}, {}, 2, "--radar-channel"},
      {"radar channel 0", {"--radar-channel", "0"}, {}, 2, "--radar-channel"},
      {"call timeout 0", {"--call-timeout", "0"}, {}, 2, "--call-timeout"},
      {"call timeout not a number", {"--call-timeout", "5s"}, {}, 2, "--call-timeout"},
      {"radar channel from a bad environment",
       {},
       {{"CORVANE_RADAR_CHANNEL", "x1"}},
       2,
       "CORVANE_RADAR_CHANNEL"},
      {"bus neither system, session nor address", {"--bus", "elsewhere"}, {}, 2, "--bus"},
      {"bus address that GIO cannot connect to", {"--bus", "unix:"}, {}, 2, "--bus: Address"},
      {"empty plugin path", {"--plugin", ""}, {}, 2, "--plugin"},
      {"record queue knob not a number", {}, {{"CORVANE_HOST_TEST_QUEUE_BYTES", "64k"}}, 2,
       "CORVANE_HOST_TEST_QUEUE_BYTES"},
      {"stray argument", {"extra"}, {}, 2, "extra"},
      {"missing plugin file", {"--plugin", "/nonexistent/libnothing.so"}, {}, 1, "no plugin file"},
      {"library that is no plugin",
       {"--plugin", NOT_A_PLUGIN_PATH},
       {},
       1,
       "is not a plugin: no plugin_create"},
      {"plugin without plugin_destroy",
       {"--plugin", NO_DESTROY_FIXTURE_PLUGIN_PATH},
       {},
       1,
       "is not a plugin: no plugin_destroy"},
      {"file that is no library", {"--plugin", __FILE__}, {}, 1, "cannot load plugin"},
      {"plugin whose initialisation fails",
       {"--plugin", FAILING_FIXTURE_PLUGIN_PATH, "--bus", bus},
       {},
       1,
       "failed to initialise"},
      {"unreachable bus",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--bus", "unix:path=/nonexistent/bus"},
       {},
       1,
       "cannot connect"},
      {"unwritable output",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--output", "/nonexistent/dir/events"},
       {},
       1,
       "cannot open"},
  };
  for (const BadStart &c : cases) {
    SCOPED_TRACE (c.what);
    Outcome outcome = run_host (c.args, c.env);
    EXPECT_EQ (outcome.exit_code, c.exit_code);
    EXPECT_TRUE (outcome.out.empty ()) << outcome.out;
    EXPECT_EQ (outcome.err.rfind ("corvane-host: ", 0), 0u) << outcome.err;
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
    EXPECT_NE (outcome.err.find (c.says), std::string::npos) << outcome.err;
  }
}

std::string replaced (std::string text, const std::string &value)
{
  return text.replace (text.find ("VALUE"), 5, value);
}

/* What libmosquitto would refuse (mosquitto_new returned NULL on a client id with a tab) is refused
 * at start, from the command line and from the file alike, with the setting named. */
TEST (RunnerStart, RefusesAValueThatTheBrokerLibraryWouldRefuse)
{
  const char kUrl[] = "mqtt://127.0.0.1/x";
  const struct Setting {
    const char *what;
    std::vector<std::string> args; /* VALUE in one of them */
    const char *file_line;         /* line 3 of the file, after its [mqtt] url */
    const char *option;
    const char *key;
  } settings[] = {
      {"client id", {"--mqtt", kUrl, "--mqtt-client-id", "VALUE"}, "client-id=VALUE", "--mqtt-client-id",
       "[mqtt] client-id"},
      {"user name", {"--mqtt", "mqtt://VALUE@127.0.0.1/x"}, nullptr, "--mqtt", "[mqtt] url"},
      {"topic prefix", {"--mqtt", "mqtt://127.0.0.1/VALUE"}, nullptr, "--mqtt", "[mqtt] url"},
      {"discovery prefix", {"--mqtt", kUrl, "--mqtt-discovery", "VALUE"}, "discovery=VALUE", "--mqtt-discovery",
       "[mqtt] discovery"},
  };
  const struct Value {
    const char *what;
    std::string text;
    bool file_only;
  } values[] = {
      {"tab", "a\tb", false},
      {"DEL", "a\x7f" "b", false},
      {"U+FFFF", "a\xef\xbf\xbf" "b", false},
      {"a lone surrogate's bytes", "a\xed\xa0\x80" "b", false},
      {"65536 bytes", std::string (65536, 'a'), false},
      {"U+0000 as an escape", "a\\0b", true},
  };
  ScratchDir dir;
  auto check = [] (const Outcome &outcome, const std::string &names) {
    EXPECT_EQ (outcome.exit_code, 2);
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err.substr (0, 400);
    EXPECT_NE (outcome.err.find (names), std::string::npos) << outcome.err.substr (0, 400);
  };
  for (const Setting &setting : settings)
    for (const Value &value : values) {
      SCOPED_TRACE (std::string (setting.what) + ", " + value.what);
      if (!value.file_only) {
        std::vector<std::string> args = setting.args;
        for (std::string &arg : args)
          if (arg.find ("VALUE") != std::string::npos)
            arg = replaced (arg, value.text);
        check (run_host (args), setting.option);
      }
      /* The URL on line 2, whatever the setting; the other settings after it. */
      const std::string url = setting.file_line == nullptr ? replaced (setting.args[1], value.text) : kUrl;
      std::string text = "[mqtt]\nurl=" + url + "\n";
      if (setting.file_line != nullptr)
        text += replaced (setting.file_line, value.text) + "\n";
      const std::string conf = dir.write ("host.conf", text);
      const int line = setting.file_line == nullptr ? 2 : 3;
      check (run_host ({"--config", conf}), conf + ":" + std::to_string (line) + ": " + setting.key);
    }

  /* The user name as a URL escapes it, U+0000 too. */
  for (const char *user : {"a%09b", "a%7Fb", "a%EF%BF%BFb", "a%ED%A0%80b", "a%00b"}) {
    SCOPED_TRACE (user);
    check (run_host ({"--mqtt", std::string ("mqtt://") + user + "@127.0.0.1/x"}), "--mqtt: the user name");
  }
  /* The password is bytes to MQTT, but libmosquitto takes it as a C string of a length that fits. */
  for (const std::string &password : {std::string ("a\0b", 3), std::string (65536, 'p')}) {
    const std::string file = dir.write ("password", password);
    check (run_host ({"--mqtt", "mqtt://user@127.0.0.1/x", "--mqtt-password-file", file}), "--mqtt-password-file");
  }
  /* Its topics are longer than the prefix: the longest must still be one that MQTT carries. */
  check (run_host ({"--mqtt", "mqtt://127.0.0.1/" + std::string (65530, 'p')}), "--mqtt: the status topic");
  check (run_host ({"--mqtt", "mqtt://127.0.0.1/" + std::string (30000, 'p'), "--mqtt-discovery", std::string (40000, 'h')}),
         "--mqtt-discovery: the discovery topic");
  /* A NUL byte in the file would end its text for GLib: the settings after it would go unsaid. */
  const std::string with_nul =
      dir.write ("nul.conf", std::string ("[output]\nformat=json\n\0[output]\nformat=xml\n", 42));
  check (run_host ({"--config", with_nul}), with_nul + ":3: a NUL byte");
}

/* The runner started with one of its standard descriptors closed. */
Outcome run_host_without (int fd, const std::vector<std::string> &args)
{
  RunnerLaunch launch{CORVANE_HOST_PATH};
  launch.options = args;
  ChildOptions options;
  options.closed_fd = fd;
  return run_to_end (runner_argv (launch), options);
}

TEST (RunnerStart, FailsWithOneClearLineWhenStandardOutputOrErrorIsClosed)
{
  /* A plugin that is not there: a runner that went on regardless would fail later with another
   * line. */
  const std::vector<std::string> args = {"--plugin", "/nonexistent/libnothing.so", "--bus",
                                         test_bus_address ()};
  Outcome no_stdout = run_host_without (STDOUT_FILENO, args);
  EXPECT_EQ (no_stdout.exit_code, 1);
  EXPECT_EQ (no_stdout.err, "corvane-host: standard output is closed\n");
  Outcome no_stderr = run_host_without (STDERR_FILENO, args);
  EXPECT_EQ (no_stderr.exit_code, 1);
  EXPECT_EQ (no_stderr.out, "corvane-host: standard error is closed\n");

  /* With an output file, standard output is not needed. */
  std::vector<std::string> with_file = args;
  with_file.insert (with_file.end (), {"--output", "/dev/null"});
  Outcome elsewhere = run_host_without (STDOUT_FILENO, with_file);
  EXPECT_EQ (elsewhere.exit_code, 1);
  EXPECT_NE (elsewhere.err.find ("no plugin file"), std::string::npos) << elsewhere.err;
}

/* A value far longer than a log line (the journal's limit is some kilobytes) is quoted in part, with
 * its length; on the command line up to what the kernel takes of one argument, in the file 1 MiB. */
TEST (RunnerStart, AnOverlongValueIsQuotedInPartWithItsLength)
{
  const std::string arg (100000, 'x');
  const std::string digits (100000, '9');
  const std::string file_value (1 << 20, 'x');
  ScratchDir dir;
  struct Long {
    const char *what;
    std::vector<std::string> args;
    Environment env;
    const char *length;
    int exit_code = 2;
  };
  const Long cases[] = {
      {"format", {"--format", arg}, {}, "(100000 bytes)"},
      {"bus", {"--bus", arg}, {}, "(100000 bytes)"},
      {"call timeout", {"--call-timeout", digits}, {}, "(100000 bytes)"},
      {"radar channel", {"--radar-channel", arg}, {}, "(100000 bytes)"},
      {"radar channel from the environment", {}, {{"CORVANE_RADAR_CHANNEL", arg}}, "(100000 bytes)"},
      {"stray argument", {arg}, {}, "(100000 bytes)"},
      {"unknown option", {"--" + arg}, {}, "(100002 bytes)"},
      {"plugin path", {"--plugin", "/" + arg}, {}, "(100001 bytes)"},
      {"value in the file",
       {"--config", dir.write ("value.conf", "[output]\nformat=" + file_value + "\n")},
       {},
       "(1048576 bytes)"},
      {"line in the file",
       {"--config", dir.write ("line.conf", "[output]\n" + file_value + "\n")},
       {},
       "(1048576 bytes)"},
      {"key in the file",
       {"--config", dir.write ("key.conf", "[output]\n" + file_value + "=1\n")},
       {},
       "(1048576 bytes)"},
      {"group in the file",
       {"--config", dir.write ("group.conf", "[" + file_value + "]\n")},
       {},
       "(1048576 bytes)"},
      {"configuration file", {"--config", dir.path () + "/" + arg}, {}, "bytes)"},
  };
  for (const Long &c : cases) {
    SCOPED_TRACE (c.what);
    Outcome outcome = run_host (c.args, c.env);
    EXPECT_EQ (outcome.exit_code, c.exit_code);
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err.substr (0, 400);
    EXPECT_LT (outcome.err.size (), 400u) << outcome.err.substr (0, 400);
    EXPECT_NE (outcome.err.find (c.length), std::string::npos) << outcome.err.substr (0, 400);
  }
}

} // namespace
} // namespace runner_test
