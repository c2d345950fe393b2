/* A broker with a maximum packet size: a state it cannot take is one warning line for its event,
 * never a silent loss nor a crash, and never leaves an earlier state retained; the states that fit
 * are published as ever. */
#include "mqtt_fixture.h"

using namespace e2e;

namespace {

struct PacketLimit {
  const char *name;
  int max_packet_size;
  bool interference; /* "set Interference on" once connected */
};

void PrintTo (const PacketLimit &limit, std::ostream *out) { *out << limit.name; }

/* The subscriber's topic of a declared event: its topic without the namespace of tns1, its Source
 * values and its reason as the topic's last levels. */
std::string topic_of (const test_support::Record &declaration)
{
  std::string where = declaration.topic;
  for (size_t at; (at = where.find ("tns1:")) != std::string::npos;)
    where.erase (at, 5);
  std::string values;
  for (const auto &[name, value] : declaration.source)
    values += (values.empty () ? "" : "/") + value;
  /* A failure event's reason is fixed: its topic carries it. */
  if (auto reason = declaration.value ("reason"))
    values += "/" + *reason;
  return std::string (kPrefix) + "/onvif-ej/" + where + "/&" + values;
}

/* How many of the runner's lines say that event id is too large for the broker's packets. */
int too_large_lines (const std::vector<std::string> &log, gint64 id)
{
  const std::string named = "#" + std::to_string (id);
  int count = 0;
  for (const std::string &line : log) {
    const size_t at = line.find (named);
    count += line.find ("packet size") != std::string::npos && at != std::string::npos &&
             !g_ascii_isdigit (line[at + named.size ()]);
  }
  return count;
}

class MqttPacketLimit : public MqttBridge, public testing::WithParamInterface<PacketLimit> {
protected:
  /* What goes against the rule, one line each; empty when the broker's state and the runner's
   * lines agree: every retained state is the current one, every state not retained is one warning
   * line for its event, no event is said twice, and "online" is there. */
  std::string disagreements (const std::map<std::string, std::string> &seen,
                             const std::map<std::string, std::string> &expected,
                             const std::map<std::string, gint64> &ids)
  {
    std::string wrong;
    const auto &log = runner_->err ().lines ();
    int said = 0;
    for (const auto &[topic, id] : ids) {
      const int lines = too_large_lines (log, id);
      said += lines;
      if (lines > 1)
        wrong += "  " + topic + ": " + std::to_string (lines) + " lines\n";
      if (expected.count (topic) == 0)
        continue; /* the tampering notice: retained nowhere */
      auto it = seen.find (topic);
      if (it != seen.end () && it->second != expected.at (topic))
        wrong += "  " + topic + ": retained " + it->second + " instead of " + expected.at (topic) + "\n";
      if (it == seen.end () && lines != 1)
        wrong += "  " + topic + ": not retained, and no line says so\n";
    }
    for (const auto &[topic, state] : seen)
      if (expected.count (topic) == 0)
        wrong += "  " + topic + ": retained " + state + ", and no event has it\n";
    if (seen.count (kStatus) == 0 || seen.at (kStatus) != "online")
      wrong += "  no \"online\"\n";
    int lines = 0;
    for (const std::string &line : log)
      lines += line.find ("packet size") != std::string::npos;
    if (lines != said)
      wrong += "  " + std::to_string (lines - said) + " lines on packet sizes name no event\n";
    return wrong;
  }
};

TEST_P (MqttPacketLimit, AStateTooLargeForTheBrokerIsOneLinePerEventAndTheRestIsExact)
{
  const PacketLimit &c = GetParam ();
  BrokerOptions options;
  options.extra_config = "max_packet_size " + std::to_string (c.max_packet_size) + "\n";
  start_broker (options);
  start_sim ();
  start_runner ();
  wait_until_declared (2 * kDefaultReasons.size () + 2);
  std::map<std::string, gint64> ids;
  for (const std::string &line : runner_->out ().lines ())
    if (auto record = test_support::parse_record (line); record.has_value () && record->event == "declare")
      ids[topic_of (*record)] = record->id;
  const auto expected = expected_state (with_state (kDefaultReasons, "Interference", c.interference));
  for (const auto &[topic, state] : expected)
    if (topic != kStatus) {
      EXPECT_EQ (ids.count (topic), 1u) << topic;
    }
  if (c.interference) {
    sim ({"set Interference on"});
    for (int seen = 0; seen < 2;) {
      auto line = runner_->out ().next (deadline_in ());
      ASSERT_TRUE (line) << transcripts ();
      auto record = test_support::parse_record (*line);
      seen += record.has_value () && record->event == "update" && record->value ("reason") == "0";
    }
  }

  std::string wrong;
  for (const auto deadline = deadline_in ();;) {
    wrong = disagreements (subscribe ()->rendered (), expected, ids);
    if (wrong.empty () || Clock::now () >= deadline || runner_->err ().at_end ())
      break;
    (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (50));
  }
  EXPECT_EQ (wrong, "") << transcripts ();

  /* Still running, and stopping cleanly. */
  runner_->signal (SIGTERM);
  auto status = runner_->wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ()) << "the runner did not stop\n" << transcripts ();
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << "wait status " << *status << "\n"
                                                                  << transcripts ();
}

INSTANTIATE_TEST_SUITE_P (Limits, MqttPacketLimit,
                          testing::Values (PacketLimit{"Bytes150", 150, false},
                                           PacketLimit{"Bytes183WithInterference", 183, true},
                                           /* Where a state of this prefix meets the bound exactly. */
                                           PacketLimit{"Bytes188WithInterference", 188, true}),
                          [] (const testing::TestParamInfo<PacketLimit> &info) {
                            return std::string (info.param.name);
                          });

} // namespace
