/* corvane-host's configuration file: a bad file is one line naming the file, the line and the
 * key, with exit code 2. */
#include "runner_fixture.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner_test {
namespace {

// Writes configuration files into a scratch directory, runs corvane-host on each to its end and
// compares exit code and stderr. The first test takes faults inside one file, from syntax to
// single values; the second takes settings that are valid alone but not together, some of them
// given on the command line. Both are tables whose expected text is only the beginning of the
// message, so what follows it may change without breaking a case.
struct BadFile {
  // Shown by SCOPED_TRACE when a case fails, as the cases share their assertions.
  const char *what;
  const char *text;
  const char *says; /* after "FILE:" */
};

TEST (RunnerConfig, BadFileIsOneLineNamingTheFileLineAndKey)
{
  const BadFile cases[] = {
      {"unknown value", "[bus]\naddress=system\n\n[output]\nformat=xml\n",
       ":5: [output] format: unknown format xml (json or text)"},
      {"unknown key", "# comment\n[output]\nformt=text\n", ":3: [output] formt: unknown key"},
      {"the first of two bad values", "[output]\nformat = xml \n[bus]\naddress=elsewhere\n",
       ":2: [output] format: unknown format xml (json or text)"},
      {"unknown group", "[outptu]\nformat=text\n", ":1: [outptu]: unknown group"},
      {"not a key=value line", "[plugin]\npath /usr/lib/x.so\n", ":2: \"path /usr/lib/x.so\" is neither"},
      {"key before any group", "format=text\n", ":1: format: a key before the first group"},
      {"key set twice", "[output]\nformat=text\nfile=/tmp/x\nformat=json\n",
       ":4: [output] format: set again (first on line 2)"},
      {"bad bus", "[bus]\naddress=elsewhere\n", ":2: [bus] address: elsewhere is neither"},
      {"bad radar channel", "[plugin]\nradar-channel=0\n", ":2: [plugin] radar-channel: "},
      {"unfinished group header", "[plugin\n", ":1: a group header must end with ]"},
      {"an escape that cannot be read", "[output]\nformat=json\\x\n", ":2: [output] format: "},
      {"a newline written as an escape", "[output]\nformat=a\\nWARNING: b\n",
       ":2: [output] format: unknown format a\\nWARNING: b (json or text)"},
      {"terminal controls", "[output]\nformat=\x1b[2J\xc2\x9b\x7f\n",
       ":2: [output] format: unknown format \\x1b[2J\\u009b\\x7f (json or text)"},
  };
  ScratchDir dir;
  for (const BadFile &c : cases) {
    SCOPED_TRACE (c.what);
    // Each case overwrites the same file, so path is the same throughout.
    const std::string path = dir.write ("bad.conf", c.text);
    Outcome outcome = run_host ({"--config", path});
    EXPECT_EQ (outcome.exit_code, 2);
    EXPECT_TRUE (outcome.out.empty ()) << outcome.out;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ (outcome.err.rfind ("corvane-host: " + path + c.says, 0), 0u) << outcome.err;
    // One newline in all: a second complaint about the same file would fail here.
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
  }
  // A file that is not there has no line or key to name, so only its path is looked for.
  Outcome missing = run_host ({"--config", dir.file ("none.conf")});
  EXPECT_EQ (missing.exit_code, 2);
  EXPECT_NE (missing.err.find (dir.file ("none.conf")), std::string::npos) << missing.err;
}

/* Settings that go together: the message names where each one it is about stands, the file's by
 * file, line and key (@ stands for the file's path in says). */
TEST (RunnerConfig, SettingsThatGoTogetherNameTheFileLineAndKeyOfEach)
{
  struct Case {
    const char *what;
    // A string and not a literal, because some cases put the scratch directory's path into the
    // text.
    std::string text;
    std::vector<std::string> args;
    const char *says;
  };
  ScratchDir dir;
  // A real, readable file, so that a case fails over the combination and not over opening it. It
  // stands in for the CA file as well, since those cases are refused before its content matters.
  const std::string password = dir.write ("password", "hunter2\n");
  const Case cases[] = {
      {"a password file without a URL",
       "[mqtt]\npassword-file=/x\n",
       {},
       "@:2: [mqtt] password-file needs a broker URL ([mqtt] url or --mqtt)"},
      {"a password file that cannot be read",
       "[mqtt]\nurl=mqtt://u@127.0.0.1/x\npassword-file=/nonexistent/pw\n",
       {},
       "@:3: [mqtt] password-file: "},
      {"a CA file for a plain URL",
       "[mqtt]\nurl=mqtt://127.0.0.1/x\nca-file=" + password + "\n",
       {},
       "@:3: [mqtt] ca-file needs an mqtts:// URL, and @:2: [mqtt] url is mqtt://"},
      {"a password without a user",
       "[mqtt]\nurl=mqtt://127.0.0.1/x\npassword-file=" + password + "\n",
       {},
       "@:2: [mqtt] url: the password of @:3: [mqtt] password-file needs a user name"},
      {"the command line's URL over the file's",
       "[mqtt]\nurl=mqtts://127.0.0.1/x\nca-file=" + password + "\n",
       {"--mqtt", "mqtt://127.0.0.1/x"},
       "@:3: [mqtt] ca-file needs an mqtts:// URL, and --mqtt is mqtt://"},
      {"the command line's client id",
       "[bus]\naddress=system\n",
       {"--mqtt-client-id", "me"},
       "--mqtt-client-id needs a broker URL ([mqtt] url or --mqtt)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    const std::string path = dir.write ("pair.conf", c.text);
    std::string says = c.says;
    // The search resumes behind the inserted path, so an @ inside the path itself is not replaced
    // again. With a path of 20 characters put in at position 0, it goes on at 20 and finds the
    // second @ of the CA file case.
    for (size_t at = says.find ('@'); at != std::string::npos; at = says.find ('@', at + path.size ()))
      says.replace (at, 1, path);
    std::vector<std::string> args = {"--config", path};
    // Added behind --config, so a case can set an option that the file sets too; the message must
    // then blame the option, as with --mqtt.
    args.insert (args.end (), c.args.begin (), c.args.end ());
    Outcome outcome = run_host (args);
    EXPECT_EQ (outcome.exit_code, 2);
    EXPECT_EQ (outcome.err.rfind ("corvane-host: " + says, 0), 0u) << outcome.err;
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
    // The content of the password file must not show up in any message.
    EXPECT_EQ (outcome.err.find ("hunter2"), std::string::npos) << outcome.err;
  }
}

} // namespace
} // namespace runner_test
