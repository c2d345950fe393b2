/* The records' forms: the time as records show it, the text line, and what every JSON record carries as
 * an ONVIF property operation. */
#include "events_fixture.h"

#include <regex>

using namespace test_support;

namespace {

// One clock serves all steps, so whatever it keeps from one call meets the next time: the same
// second with other microseconds, a new second that is also a new day and year, and at last a jump
// back to 1970.
TEST (EventClock, FormatsTheGivenTimeAndFollowsItAcrossSecondsAndDays)
{
  EventClock clock = {};
  char text[EVENT_CLOCK_TEXT_SIZE];
  const struct {
    // Microseconds since the start of 1970 in UTC: 1798761600 seconds is the first moment of 2027,
    // and one microsecond less is still 2026.
    gint64 time_us;
    const char *expected;
  } steps[] = {
      {G_GINT64_CONSTANT (1798761599999999), "2026-12-31T23:59:59.999999Z"},
      {G_GINT64_CONSTANT (1798761599000000), "2026-12-31T23:59:59.000000Z"},
      {G_GINT64_CONSTANT (1798761600000000), "2027-01-01T00:00:00.000000Z"},
      {G_GINT64_CONSTANT (1798761600000001), "2027-01-01T00:00:00.000001Z"},
      {G_GINT64_CONSTANT (1798761601500000), "2027-01-01T00:00:01.500000Z"},
      {0, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto &step : steps) {
    event_clock_format (&clock, step.time_us, text);
    EXPECT_STREQ (text, step.expected) << step.time_us;
  }
}

TEST_F (EventsysTest, TextFormIsOneReadableLineWithQuotedStrings)
{
  Answer answer = {1, 0};
  // Asks for the text form before anything is declared; the producer () calls that follow go on
  // with this same producer.
  producer (EVENT_FORMAT_TEXT);
  declare_failure_event (&answer);
  EventDeclaration *d = event_declaration_new (0);
  // The value holds a real line feed and real quotes. Written as they are, the line feed would
  // split the record and lines () would return three lines.
  event_declaration_add_key_value (d, "name", "two\nlines \"quoted\"", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "topic0", "Test", EVENT_VALUE_STRING);
  event_producer_declare (producer (), d);
  // The declaration remains the caller's, and the producer no longer needs it once
  // event_producer_declare has returned.
  event_declaration_free (d);

  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  // The whole line has to match. The time differs from run to run, so only its form is checked;
  // disruption is "true" because the callback answers 1.
  EXPECT_TRUE (std::regex_match (
      written[0], std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z declare Initialized #1 )"
                              R"(tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure )"
                              R"(channel=2 reason=3\("Saturation"\) disruption=true)")))
      << written[0];
  // In this raw string \n is a backslash and a letter, which is the escaped form. A topic level
  // without a name space appears bare, as "Test".
  EXPECT_NE (written[1].find (R"(Test name="two\nlines \"quoted\"")"), std::string::npos) << written[1];
}

/* What a consumer needs from one record alone, whatever record it is. */
struct Contract {
  std::string event;
  std::string operation;
  int id;
  std::string topic;
  std::string source; /* "name=value ..." of the "source" object */
  std::string data;   /* of the "data" object */
  std::string names;  /* of "value_nice_names", empty without it */
};

// Reduces a line to plain comparable texts. A line that does not parse yields a Contract whose
// event holds the parser's error and the line, so the comparison fails with the reason in view.
Contract contract_of (const std::string &line)
{
  std::string error;
  auto record = parse_record (line, &error);
  if (!record.has_value ())
    return {"not a record (" + error + "): " + line, "", 0, "", "", "", ""};
  return {record->event,
          record->operation,
          static_cast<int> (record->id),
          record->topic,
          items_text (record->source),
          items_text (record->data),
          items_text (record->value_nice_names)};
}

// Compares field by field without stopping, so one bad record shows all its differences at once,
// each with the line itself.
void expect_contract (const std::string &line, const Contract &expected)
{
  Contract got = contract_of (line);
  EXPECT_EQ (got.event, expected.event) << line;
  EXPECT_EQ (got.operation, expected.operation) << line;
  EXPECT_EQ (got.id, expected.id) << line;
  EXPECT_EQ (got.topic, expected.topic) << line;
  EXPECT_EQ (got.source, expected.source) << line;
  EXPECT_EQ (got.data, expected.data) << line;
  EXPECT_EQ (got.names, expected.names) << line;
}

// Takes one event through its four operations and expects the full source and data each time, also
// for the update, which names a single key.
TEST_F (EventsysTest, EveryRecordIsAPropertyOperationWithAllItsSourceAndDataItems)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int on = 1;
  // A list of two links built on the stack: key points to value as its next link, so value has to
  // exist first and nothing needs freeing.
  GList value = {(gpointer) &on, nullptr, nullptr};
  GList key = {(gpointer) "disruption", &value, nullptr};
  // The callback still answers 0 at this point, so the "true" in the update record is the value
  // handed in here.
  ASSERT_TRUE (event_producer_update (producer (), id, &key, nullptr));
  // The snapshot asks the callback again; with the old answer it would turn disruption back to
  // false.
  answer.value = 1;
  event_producer_snapshot (producer ());
  ASSERT_TRUE (event_producer_withdraw (producer (), id));

  const std::string topic = "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure";
  const Contract expected[] = {
      {"declare", "Initialized", id, topic, "channel=2", "reason=3 disruption=false",
       "reason=\"Saturation\""},
      {"update", "Changed", id, topic, "channel=2", "reason=3 disruption=true", "reason=\"Saturation\""},
      {"snapshot", "Initialized", id, topic, "channel=2", "reason=3 disruption=true",
       "reason=\"Saturation\""},
      {"withdraw", "Deleted", id, topic, "channel=2", "reason=3 disruption=true", "reason=\"Saturation\""},
  };
  auto written = lines ();
  ASSERT_EQ (written.size (), G_N_ELEMENTS (expected));
  for (size_t i = 0; i < written.size (); i++) {
    SCOPED_TRACE (expected[i].event);
    expect_contract (written[i], expected[i]);
  }
  auto update = parse_record (written[1]);
  ASSERT_TRUE (update.has_value ()) << written[1];
  // Only disruption was updated, so "keys" has one entry while "data" has two.
  EXPECT_EQ (update->keys.size (), 1u) << "\"keys\" of an update still lists the updated keys only";
}

/* Only the tags decide: another event's keys, other names, a namespace-less topic, untagged keys. */
TEST_F (EventsysTest, SourceAndDataFollowTheTagsOfAnyDeclaration)
{
  const int zone = 4;
  const int level = 70;
  // The keys are added in mixed order, with the data key before the source key and an untagged one
  // between them, so their position cannot decide where they end up.
  EventDeclaration *d = event_declaration_new (0);
  event_declaration_add_key_value (d, "Level", &level, EVENT_VALUE_INT);
  event_declaration_add_key_value (d, "note", "untagged", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "Zone", &zone, EVENT_VALUE_INT);
  event_declaration_set_nice_names (d, "Zone", "Zone", "Garden");
  event_declaration_add_key_value (d, "topic0", "Site", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "topic1", "Alarm", EVENT_VALUE_STRING);
  // Only the second level gets a name space, which makes the topic "Site/tnsx:Alarm".
  event_declaration_set_name_space (d, "topic1", "tnsx");
  // Another tag goes first, so "onvif-source" has to be found among several tags.
  event_declaration_add_key_tag (d, "Zone", "wstype:tt:ReferenceToken");
  event_declaration_add_key_tag (d, "Zone", "onvif-source");
  event_declaration_add_key_tag (d, "Level", "onvif-data");
  int id = event_producer_declare (producer (), d);
  event_declaration_free (d);

  auto written = lines ();
  ASSERT_EQ (written.size (), 1u);
  expect_contract (
      written[0], {"declare", "Initialized", id, "Site/tnsx:Alarm", "Zone=4", "Level=70", "Zone=\"Garden\""});
  auto record = parse_record (written[0]);
  ASSERT_TRUE (record.has_value ()) << written[0];
  // The untagged key is in neither "source" nor "data", as the contract above shows, yet the
  // record still carries it.
  EXPECT_EQ (record->value ("note"), "untagged");
}

} // namespace
