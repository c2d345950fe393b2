/* corvane-host's configuration file: a bad file is one line naming the file, the line and the
 * key, with exit code 2. */
#include "runner_fixture.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace runner_test {
namespace {

struct BadFile {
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
    const std::string path = dir.write ("bad.conf", c.text);
    Outcome outcome = run_host ({"--config", path});
    EXPECT_EQ (outcome.exit_code, 2);
    EXPECT_TRUE (outcome.out.empty ()) << outcome.out;
    EXPECT_EQ (outcome.err.rfind ("corvane-host: " + path + c.says, 0), 0u) << outcome.err;
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
  }
  Outcome missing = run_host ({"--config", dir.file ("none.conf")});
  EXPECT_EQ (missing.exit_code, 2);
  EXPECT_NE (missing.err.find (dir.file ("none.conf")), std::string::npos) << missing.err;
}

} // namespace
} // namespace runner_test
