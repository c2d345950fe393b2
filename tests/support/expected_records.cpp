/* The plugin's records for a status and a change. */
#include "expected_records.h"

namespace test_support {

namespace {

// Builds the record lines the tests expect from the reasons' codes, names and states.
// declarations_of goes through the reasons twice, first for the given channel and then for channel
// -1, while updates_of covers one change. Both add lines for the reason named "Saturation", and
// the order of the lines is part of the result.
const char *truth (bool state) { return state ? "true" : "false"; }

} // namespace

std::vector<std::string> declarations_of (const std::vector<radar_service::Reason> &reasons, int channel)
{
  std::vector<std::string> records;
  std::string ch = std::to_string (channel);
  for (const radar_service::Reason &reason : reasons) {
    std::string code = std::to_string (reason.code);
    records.push_back ("declare fail ch" + ch + " r" + code + ": channel=" + ch +
                       " disruption=" + truth (reason.state) + " reason=" + code);
    if (reason.name == "Saturation") {
      // Sources count from 0 where channels count from 1: channel 1 gives src0.
      std::string source = std::to_string (channel - 1);
      records.push_back ("declare tamper ch" + ch + ": channel=" + ch +
                         " tampering=" + (reason.state ? "1" : "0"));
      records.push_back ("declare scene src" + source + ": Source=" + source +
                         " State=" + truth (reason.state));
    }
  }
  for (const radar_service::Reason &reason : reasons) {
    std::string code = std::to_string (reason.code);
    records.push_back ("declare fail any r" + code + ": channel=-1 disruption=" + truth (reason.state) +
                       " reason=" + code);
  }
  return records;
}

std::vector<std::string> updates_of (const radar_service::Reason &reason, bool state, int channel)
{
  std::string ch = std::to_string (channel);
  std::string code = std::to_string (reason.code);
  std::string values = std::string (": disruption=") + truth (state) + " reason=" + code;
  std::vector<std::string> records{"update fail ch" + ch + " r" + code + values};
  if (reason.name == "Saturation") {
    // Only a change to true has a tampering line: on channel 1, true gives four records, false the
    // three for ch1, src0 and any.
    if (state)
      records.push_back ("update tamper ch" + ch + ": tampering=1");
    records.push_back ("update scene src" + std::to_string (channel - 1) + ": State=" + truth (state));
  }
  records.push_back ("update fail any r" + code + values);
  return records;
}

} // namespace test_support
