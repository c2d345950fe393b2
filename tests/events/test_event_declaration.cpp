/* The event library: what a declaration keeps, the shape of each record read back by the tests' record reader,
 * the text form, value callbacks, and one flushed line per record. */
#include "event_producer.h"
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace test_support;

namespace {

// Drives the event library through its C interface and reads back what it wrote to a memory stream
// or handed to a sink. Most tests declare the fixture's failure event, then update, snapshot or
// withdraw it, and parse the resulting lines in order. The Answer struct stands behind the
// disruption key: its value can be changed between calls, and its counter shows when the library
// asked. Separate tests cover the clock formatter, text in awkward encodings, buffering, and
// writes that fail.
struct Answer {
  int value;
  int asked;
};

// Has the signature the library calls for a key whose value is not stored in the declaration.
// Counting before answering lets tests tell a fresh request from a remembered value.
gboolean answer_disruption (EventValueRequest *request, gpointer user_data)
{
  Answer *answer = static_cast<Answer *> (user_data);
  answer->asked++;
  return event_set_value (request, "disruption", &answer->value);
}

class EventsysTest : public testing::Test {
protected:
  void SetUp () override { output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ()); }

  // The producer writes to output_, so it is freed before the stream is released. A test that
  // frees the producer itself must set producer_ to null, or it would be freed twice here.
  void TearDown () override
  {
    event_producer_free (producer_);
    g_clear_object (&output_);
  }

  // Creates the producer on the first call and returns the same one afterwards. The format
  // argument is ignored once a producer exists, so text tests call this with EVENT_FORMAT_TEXT
  // before their first declaration.
  EventProducer *producer (EventFormat format = EVENT_FORMAT_JSON)
  {
    if (producer_ == nullptr)
      producer_ = event_producer_new (G_OUTPUT_STREAM (output_), format);
    return producer_;
  }

  /* The failure event as the plugin declares it; the caller's storage ends with the call. */
  int declare_failure_event (Answer *answer, const char *reason_name = "Saturation")
  {
    int channel = 2;
    int reason = 3;
    EventDeclaration *d = event_declaration_new (0);
    event_declaration_add_key_value (d, "channel", &channel, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, "channel", "Channel Identifier", nullptr);
    event_declaration_add_key_value (d, "reason", &reason, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, "reason", "Reason Code", reason_name);
    // No value is given here; the property callback registered below provides it whenever the
    // library asks.
    event_declaration_add_key (d, "disruption", EVENT_VALUE_BOOL);
    event_declaration_add_key_value (d, "topic0", "Device", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic1", "HardwareFailure", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic2", "RadarFailure", EVENT_VALUE_STRING);
    event_declaration_set_name_space (d, "topic0", "tns1");
    event_declaration_set_name_space (d, "topic1", "tnsbrov");
    event_declaration_set_name_space (d, "topic2", "tnsbrov");
    event_declaration_add_key_tag (d, "channel", "onvif-source");
    event_declaration_add_key_tag (d, "reason", "onvif-data");
    event_declaration_add_key_tag (d, "disruption", "onvif-data");
    event_declaration_set_property (d, "disruption", answer_disruption, answer);
    int id = event_producer_declare (producer (), d);
    // The originals are spoiled once the event is declared. Had the library kept their addresses,
    // a later snapshot would show channel=99 instead of channel=2.
    channel = 99;
    reason = 99;
    event_declaration_free (d);
    return id;
  }

  // Reads everything written to the stream since it was created, so indexes count from the first
  // record of the test.
  std::vector<std::string> lines () { return lines_of (output_); }

  GMemoryOutputStream *output_ = nullptr;
  EventProducer *producer_ = nullptr;
};

TEST_F (EventsysTest, DeclareRecordCarriesIdTopicTimesAndTypedCopiedKeys)
{
  Answer answer = {1, 0};
  ASSERT_EQ (declare_failure_event (&answer), 1);

  auto written = lines ();
  ASSERT_EQ (written.size (), 1u);
  std::string error;
  auto record = parse_record (written[0], &error); /* also checks the time's form */
  ASSERT_TRUE (record.has_value ()) << error << ": " << written[0];
  EXPECT_EQ (record->event, "declare");
  EXPECT_EQ (record->id, 1);
  EXPECT_EQ (record->topic, "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure");
  EXPECT_TRUE (std::regex_match (record->time, std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << record->time;
  EXPECT_GT (record->monotonic_us, 0);
  EXPECT_LE (record->monotonic_us, g_get_monotonic_time ());

  // Of the six keys declared, the three topic levels are joined into the topic and only channel,
  // reason and disruption remain.
  EXPECT_EQ (record->keys.size (), 3u) << "topic levels are not payload keys";
  const Key &channel = record->keys["channel"];
  EXPECT_EQ (channel.type, "int");
  EXPECT_EQ (channel.value, "2");
  EXPECT_EQ (channel.key_nice_name, "Channel Identifier");
  EXPECT_FALSE (channel.value_nice_name.has_value ());
  const Key &reason = record->keys["reason"];
  EXPECT_EQ (reason.value, "3");
  EXPECT_EQ (reason.value_nice_name, "Saturation");
  EXPECT_EQ (reason.tags, std::vector<std::string> ({"onvif-data"}));
  const Key &disruption = record->keys["disruption"];
  EXPECT_EQ (disruption.type, "bool");
  EXPECT_EQ (disruption.value, "true");
  // One record, one request: the declaration does not ask for the value twice.
  EXPECT_EQ (answer.asked, 1);
}

// Each declaration asks its callback once and the snapshot asks once more, so both counters end at
// 2. The records come in the order of the ids.
TEST_F (EventsysTest, SnapshotAsksValueCallbacksAgainForEveryDeclaredEventInIdOrder)
{
  Answer first = {0, 0};
  Answer second = {0, 0};
  int first_id = declare_failure_event (&first);
  int second_id = declare_failure_event (&second);
  // Changed without telling the producer; only a new request to the callback can make the snapshot
  // say true.
  first.value = 1;

  event_producer_snapshot (producer ());

  auto written = lines ();
  ASSERT_EQ (written.size (), 4u);
  auto snap_first = parse_record (written[2]);
  auto snap_second = parse_record (written[3]);
  ASSERT_TRUE (snap_first.has_value ()) << written[2];
  ASSERT_TRUE (snap_second.has_value ()) << written[3];
  EXPECT_EQ (snap_first->event, "snapshot");
  EXPECT_EQ (snap_first->id, first_id);
  EXPECT_EQ (snap_first->value ("disruption"), "true");
  EXPECT_EQ (snap_first->value ("channel"), "2");
  EXPECT_EQ (snap_second->id, second_id);
  EXPECT_EQ (first.asked, 2);
  EXPECT_EQ (second.asked, 2);
}

// After a withdrawal the event takes no part in snapshots, its callback is not asked again, and
// its id stays used.
TEST_F (EventsysTest, WithdrawnEventIsForgottenWithItsCallback)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);

  ASSERT_TRUE (event_producer_withdraw (producer (), id));
  // A second withdrawal of the same id returns false and writes no record, which the line count
  // below confirms.
  EXPECT_FALSE (event_producer_withdraw (producer (), id));
  event_producer_snapshot (producer ());

  // Still the one request from the declaration: neither the withdrawal nor the snapshot after it
  // asked.
  EXPECT_EQ (answer.asked, 1);
  EXPECT_EQ (event_producer_count (producer ()), 0u);
  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  auto record = parse_record (written[1]);
  ASSERT_TRUE (record.has_value ()) << written[1];
  EXPECT_EQ (record->event, "withdraw");
  EXPECT_EQ (record->id, id);
  EXPECT_EQ (record->topic, "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure");
  EXPECT_EQ (declare_failure_event (&answer), id + 1) << "ids are not reused";
}

// An update is all or nothing: one bad pair rejects the entire list, including valid pairs before
// it.
TEST_F (EventsysTest, UpdateWithAnUnknownKeyOrMissingValueChangesAndWritesNothing)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int reason = 7;
  struct Case {
    const char *what;
    // A flat sequence of key, value, key, value, in the form the update call takes as a linked
    // list.
    std::vector<gpointer> items;
  };
  // The first two cases start with a valid reason=7 and fail only afterwards. Applying pairs as
  // they are read would leave reason at 7, which the snapshot at the end would reveal.
  const Case cases[] = {
      {"unknown key", {(gpointer) "reason", (gpointer) &reason, (gpointer) "nope", (gpointer) &reason}},
      {"key without value", {(gpointer) "reason", (gpointer) &reason, (gpointer) "channel"}},
      {"null value", {(gpointer) "reason", nullptr}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    GList *values = nullptr;
    for (gpointer item : c.items)
      values = g_list_append (values, item);
    // Declared inside the loop so that each case starts with a null error and releases its own.
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (event_producer_update (producer (), id, values, &error));
    EXPECT_NE (error, nullptr);
    // Frees the list nodes only; the items are string literals and a local variable.
    g_list_free (values);
  }
  g_autoptr (GError) error = nullptr;
  // No event has this id yet, so the failure must be the specific "not found" error and not just
  // any error.
  EXPECT_FALSE (event_producer_update (producer (), id + 1, nullptr, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));

  event_producer_snapshot (producer ());
  auto written = lines ();
  ASSERT_EQ (written.size (), 2u) << "only the declaration and the snapshot";
  auto snapshot = parse_record (written[1]);
  ASSERT_TRUE (snapshot.has_value ()) << written[1];
  // Reason still has its declared value 3, not the 7 from the rejected updates.
  EXPECT_EQ (snapshot->value ("reason"), "3");
}

TEST_F (EventsysTest, AnUpdateOfATopicLevelChangesTheTopicOfLaterRecords)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  // The list is built from two nodes on the stack, the key followed by its value, so nothing needs
  // freeing. GList fields are data, next and prev, in that order.
  GList item = {(gpointer) "Other", nullptr, nullptr};
  GList key = {(gpointer) "topic2", &item, nullptr};
  item.prev = &key;
  g_autoptr (GError) error = nullptr;

  ASSERT_TRUE (event_producer_update (producer (), id, &key, &error));
  ASSERT_TRUE (event_producer_withdraw (producer (), id));

  auto written = lines ();
  ASSERT_EQ (written.size (), 3u);
  // Index 1 is the update and index 2 the withdrawal; both must carry the new level. The level
  // keeps its namespace, so "RadarFailure" becomes "tnsbrov:Other".
  for (size_t i : {1u, 2u}) {
    auto record = parse_record (written[i]);
    ASSERT_TRUE (record.has_value ()) << written[i];
    EXPECT_EQ (record->topic, "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:Other");
  }
}

// One clock is used for all steps, so text left over from an earlier time would show up in a later
// result.
TEST (EventClock, FormatsTheGivenTimeAndFollowsItAcrossSecondsAndDays)
{
  EventClock clock = {};
  char text[EVENT_CLOCK_TEXT_SIZE];
  // The order matters. The time first goes back within one second, then crosses into a new second
  // that is also a new day and year, moves by one microsecond, then by more than a second, and at
  // last jumps back to zero. For example, 1798761599999999 is one microsecond before
  // 1798761600000000, yet every field of the date and time differs.
  const struct {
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
  // Fixes the text format before declare_failure_event asks for a producer with the default, JSON.
  producer (EVENT_FORMAT_TEXT);
  declare_failure_event (&answer);
  EventDeclaration *d = event_declaration_new (0);
  // The value holds a real line break and real quotes, either of which could spoil a format of one
  // line per record.
  event_declaration_add_key_value (d, "name", "two\nlines \"quoted\"", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "topic0", "Test", EVENT_VALUE_STRING);
  event_producer_declare (producer (), d);
  event_declaration_free (d);

  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  // The whole line must match. The value name appears in brackets after the code, as in
  // reason=3("Saturation"), while channel has no value name and so no brackets.
  EXPECT_TRUE (std::regex_match (
      written[0], std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z declare Initialized #1 )"
                              R"(tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure )"
                              R"(channel=2 reason=3\("Saturation"\) disruption=true)")))
      << written[0];
  // This is a raw string: the line break must come out as a backslash and the letter n, and each
  // quote with a backslash before it.
  EXPECT_NE (written[1].find (R"(Test name="two\nlines \"quoted\"")"), std::string::npos) << written[1];
}

/* What a consumer needs from one record alone, whatever record it is. */
struct Contract {
  std::string event;
  // The state change the record stands for: Initialized for declare and snapshot, Changed for
  // update, Deleted for withdraw.
  std::string operation;
  int id;
  std::string topic;
  std::string source; /* "name=value ..." of the "source" object */
  std::string data;   /* of the "data" object */
  std::string names;  /* of "value_nice_names", empty without it */
};

// Reduces a line to the fields under comparison, flattening the item lists to text so that a
// difference prints readably.
Contract contract_of (const std::string &line)
{
  std::string error;
  auto record = parse_record (line, &error);
  // A line that does not parse still gives a Contract, with the reason in its event field, so the
  // comparison fails and prints why.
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

// Uses EXPECT throughout, so one run reports every field that differs, each with the full line.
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

// Takes one event through declare, update, snapshot and withdraw. Whatever the record, source and
// data list all tagged items, including those that did not change.
TEST_F (EventsysTest, EveryRecordIsAPropertyOperationWithAllItsSourceAndDataItems)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int on = 1;
  GList value = {(gpointer) &on, nullptr, nullptr};
  GList key = {(gpointer) "disruption", &value, nullptr};
  ASSERT_TRUE (event_producer_update (producer (), id, &key, nullptr));
  // The snapshot asks the callback again. Left at 0, the answer would replace the true set by the
  // update, and the last two records would say disruption=false.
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
  // Checked before the loop, which uses the same index for both arrays.
  ASSERT_EQ (written.size (), G_N_ELEMENTS (expected));
  for (size_t i = 0; i < written.size (); i++) {
    SCOPED_TRACE (expected[i].event);
    expect_contract (written[i], expected[i]);
  }
  auto update = parse_record (written[1]);
  ASSERT_TRUE (update.has_value ()) << written[1];
  // The keys part holds just disruption, although the data part of the same record lists reason as
  // well.
  EXPECT_EQ (update->keys.size (), 1u) << "\"keys\" of an update still lists the updated keys only";
}

/* Only the tags decide: another event's keys, other names, a namespace-less topic, untagged keys. */
TEST_F (EventsysTest, SourceAndDataFollowTheTagsOfAnyDeclaration)
{
  const int zone = 4;
  const int level = 70;
  EventDeclaration *d = event_declaration_new (0);
  event_declaration_add_key_value (d, "Level", &level, EVENT_VALUE_INT);
  // Gets no tag, so it must stay out of source and data but remain among the record's keys.
  event_declaration_add_key_value (d, "note", "untagged", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "Zone", &zone, EVENT_VALUE_INT);
  event_declaration_set_nice_names (d, "Zone", "Zone", "Garden");
  event_declaration_add_key_value (d, "topic0", "Site", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "topic1", "Alarm", EVENT_VALUE_STRING);
  event_declaration_set_name_space (d, "topic1", "tnsx");
  // A tag that assigns the key to neither side, placed before the one that does: the library must
  // look through all tags, not just the first.
  event_declaration_add_key_tag (d, "Zone", "wstype:tt:ReferenceToken");
  event_declaration_add_key_tag (d, "Zone", "onvif-source");
  event_declaration_add_key_tag (d, "Level", "onvif-data");
  int id = event_producer_declare (producer (), d);
  event_declaration_free (d);

  auto written = lines ();
  ASSERT_EQ (written.size (), 1u);
  // Level was declared before Zone, yet each lands where its tag says. The first topic level has
  // no namespace and is written without a prefix, giving "Site/tnsx:Alarm".
  expect_contract (
      written[0], {"declare", "Initialized", id, "Site/tnsx:Alarm", "Zone=4", "Level=70", "Zone=\"Garden\""});
  auto record = parse_record (written[0]);
  ASSERT_TRUE (record.has_value ()) << written[0];
  EXPECT_EQ (record->value ("note"), "untagged");
}

// The name "Saturation" was given for reason 3. Once an update sets the reason to 4, the name no
// longer applies and must disappear.
TEST_F (EventsysTest, AValueNiceNameNamesTheDeclaredValueOnly)
{
  Answer answer = {0, 0};
  producer (EVENT_FORMAT_TEXT);
  int id = declare_failure_event (&answer);
  const int other = 4;
  GList value = {(gpointer) &other, nullptr, nullptr};
  GList key = {(gpointer) "reason", &value, nullptr};
  ASSERT_TRUE (event_producer_update (producer (), id, &key, nullptr));

  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  EXPECT_NE (written[0].find (R"( reason=3("Saturation") )"), std::string::npos) << written[0];
  EXPECT_NE (written[1].find (" update Changed #1 "), std::string::npos) << written[1];
  // A leftover name would put brackets between the 4 and the next space, so this search would
  // fail.
  EXPECT_NE (written[1].find (" channel=2 reason=4 disruption=false"), std::string::npos)
      << "a changed code keeps no name it no longer has: " << written[1];
}

// Collects one line of text per record the sink receives, in order of arrival.
struct Seen {
  std::vector<std::string> records;
};

// Turns the record into text during the call, so the test compares strings and keeps no pointers
// into the record.
void remember_record (const EventRecord *record, gpointer user_data)
{
  std::string text = std::string (record->record) + " " + event_operation_name (record->operation) + " #" +
                     std::to_string (record->id);
  // The array of topic names ends with a null pointer; the source and data arrays come with counts
  // instead.
  for (const char *const *name = record->topic_names; *name != nullptr; name++)
    text += std::string (" /") + *name;
  for (guint i = 0; i < record->source_count; i++)
    text += std::string (" s:") + record->source[i].name + "=" + std::to_string (record->source[i].number);
  for (guint i = 0; i < record->data_count; i++) {
    const EventItem &item = record->data[i];
    // Booleans are read through the number member too, so disruption shows as 0 or 1.
    text += std::string (" d:") + item.name + "=" + std::to_string (item.number);
    if (item.value_nice_name != nullptr)
      text += std::string ("(") + item.value_nice_name + ")";
  }
  static_cast<Seen *> (user_data)->records.push_back (text);
}

TEST_F (EventsysTest, TheSinkSeesEveryRecordAndAReplayReachesTheSinkOnly)
{
  Seen seen;
  Answer answer = {0, 0};
  // Set before the first declaration, otherwise the sink would miss the declare record.
  event_producer_set_sink (producer (), remember_record, &seen);
  int id = declare_failure_event (&answer);
  // Makes the replay differ from the declaration: 0 was sent first, and 1 can only come from
  // asking again.
  answer.value = 1;
  event_producer_replay_to_sink (producer ());
  ASSERT_TRUE (event_producer_withdraw (producer (), id));

  const std::string items =
      " /Device /HardwareFailure /RadarFailure s:channel=2 d:reason=3(Saturation) d:disruption=";
  // The replay arrives as a snapshot record. The withdrawal repeats the 1 that the replay
  // obtained, without another request.
  const std::vector<std::string> expected = {
      "declare Initialized #1" + items + "0",
      "snapshot Initialized #1" + items + "1",
      "withdraw Deleted #1" + items + "1",
  };
  EXPECT_EQ (seen.records, expected);
  // The two lines are the declaration and the withdrawal.
  EXPECT_EQ (lines ().size (), 2u) << "the replay wrote nothing to the output";
  EXPECT_EQ (answer.asked, 2) << "the replay asked the value callback";
}

/* Records are written by hand: whatever text a declaration or an update carries, in any place, the
 * line parses as JSON and gives the text back; bytes that are not UTF-8 become U+FFFD. */
TEST_F (EventsysTest, AnyTextAnywhereGivesOneValidJsonLineThatReadsBack)
{
  struct Case {
    const char *text;
    const char *read_back;
  };
  // Invalid input is replaced byte by byte: the two bad bytes in "bad \xff\xfe end" give two
  // replacement characters, and so do the two bytes of the cut sequence. The last case looks like
  // JSON itself and must stay plain text.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\"quoted\" and \\back\\slashed\\", "\"quoted\" and \\back\\slashed\\"},
      {"two\nlines\r\tand\b\f", "two\nlines\r\tand\b\f"},
      {"\x01\x1f\x7f controls", "\x01\x1f\x7f controls"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xa1", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xa1"},
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"}{\"event\":\"declare\"", "}{\"event\":\"declare\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (testing::PrintToString (std::string (c.text)));
    event_producer_free (producer_);
    // Needed because producer() creates a new one only when this is null; otherwise it would
    // return the one just freed.
    producer_ = nullptr;
    g_clear_object (&output_);
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());

    EventDeclaration *d = event_declaration_new (0);
    // The same text serves as key, value, both nice names, tag, topic level and namespace, so
    // every place that writes text is tried.
    event_declaration_add_key_value (d, c.text, c.text, EVENT_VALUE_STRING);
    event_declaration_set_nice_names (d, c.text, c.text, c.text);
    event_declaration_add_key_tag (d, c.text, c.text);
    // Without this tag the key would not appear in the record's data, which is checked below.
    event_declaration_add_key_tag (d, c.text, "onvif-data");
    event_declaration_add_key_value (d, "topic0", c.text, EVENT_VALUE_STRING);
    event_declaration_set_name_space (d, "topic0", c.text);
    int id = event_producer_declare (producer (), d);
    event_declaration_free (d);
    GList value = {(gpointer) c.text, nullptr, nullptr};
    GList key = {(gpointer) c.text, &value, nullptr};
    ASSERT_TRUE (event_producer_update (producer_, id, &key, nullptr));

    auto written = lines ();
    // One declaration and one update; a raw line break in the text would raise the count.
    ASSERT_EQ (written.size (), 2u) << "a text broke the line";
    const std::string expected_topic = std::string (c.read_back) + ":" + c.read_back;
    for (const std::string &line : written) {
      EXPECT_TRUE (
          std::none_of (line.begin (), line.end (),
                        [] (char byte) { return static_cast<unsigned char> (byte) < 0x20 || byte == 0x7f; }))
          << "a control character left raw: " << line;
      std::string error;
      std::optional<Record> record = parse_record (line, &error);
      ASSERT_TRUE (record.has_value ()) << error << ": " << line;
      EXPECT_EQ (record->topic, expected_topic);
      ASSERT_EQ (record->data.size (), 1u) << line;
      EXPECT_EQ (record->data[0].first, c.read_back);
      EXPECT_EQ (record->value (c.read_back), std::optional<std::string> (c.read_back)) << line;
    }
    // The nice names and tags are checked on the declare record, which carries them for each key.
    std::optional<Record> declared = parse_record (written[0]);
    ASSERT_TRUE (declared.has_value ());
    const Key &declared_key = declared->keys.at (c.read_back);
    EXPECT_EQ (declared_key.key_nice_name, std::optional<std::string> (c.read_back));
    EXPECT_EQ (declared_key.value_nice_name, std::optional<std::string> (c.read_back));
    ASSERT_FALSE (declared_key.tags.empty ());
    // The text was added as a tag before "onvif-data", so it comes first.
    EXPECT_EQ (declared_key.tags[0], c.read_back);
  }
}

TEST_F (EventsysTest, EveryRecordIsFlushedThroughABufferedStream)
{
  // The buffer is far larger than a record, so without a flush nothing would reach output_ and
  // lines() would be empty.
  g_autoptr (GOutputStream) buffered = g_buffered_output_stream_new_sized (G_OUTPUT_STREAM (output_), 65536);
  // Assigned directly so that producer(), called inside declare_failure_event, returns this one
  // and does not create one on the bare stream.
  producer_ = event_producer_new (buffered, EVENT_FORMAT_JSON);
  Answer answer = {0, 0};

  declare_failure_event (&answer);
  EXPECT_EQ (lines ().size (), 1u);
  event_producer_snapshot (producer_);
  EXPECT_EQ (lines ().size (), 2u);
}

// Attached to a main loop context, the producer gathers records and writes them when the context
// runs, instead of after each record.
TEST_F (EventsysTest, AnAttachedProducerWritesOncePerLoopIterationAndNeverHoldsMuch)
{
  GMainContext *context = g_main_context_new ();
  event_producer_attach (producer (), context);
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int reason = 5;
  GList value = {(gpointer) &reason, nullptr, nullptr};
  GList key = {(gpointer) "reason", &value, nullptr};
  ASSERT_TRUE (event_producer_update (producer_, id, &key, nullptr));
  EXPECT_EQ (g_memory_output_stream_get_data_size (output_), 0u) << "written before the loop came round";

  (void) g_main_context_iteration (context, FALSE);
  // A single pass that does not block must write both waiting records, the declaration and the
  // update.
  EXPECT_EQ (lines ().size (), 2u) << "the loop must not go to sleep with records unwritten";

  /* Many records in one iteration: what waits stays bounded. */
  for (int i = 0; i < 1000; i++)
    (void) declare_failure_event (&answer);
  // Measured before the flush, so the difference from the total afterwards is what was still
  // waiting in memory.
  gsize written = g_memory_output_stream_get_data_size (output_);
  event_producer_flush (producer_);
  gsize total = g_memory_output_stream_get_data_size (output_);
  // The first two records plus the thousand declared in the loop.
  EXPECT_EQ (lines ().size (), 1002u);
  // The limit is 65536 + 1024 = 66560 bytes: the producer has to write by itself during the loop,
  // even though the context does not run.
  EXPECT_LT (total - written, 64u * 1024 + 1024) << "held back " << total - written << " bytes";

  event_producer_free (producer_);
  // Cleared so that TearDown does not free the producer again.
  producer_ = nullptr;
  g_main_context_unref (context);
}

// The event bookkeeping must not depend on the output: a withdrawal still succeeds when its record
// cannot be written.
TEST_F (EventsysTest, AFailedWriteIsReportedAndTheProducerCarriesOn)
{
  int failures = 0;
  producer ();
  // The lambda captures nothing and so converts to a C function pointer; the counter reaches it as
  // user data.
  event_producer_set_write_failed_func (
      producer_, [] (gpointer data) { ++*static_cast<int *> (data); }, &failures);
  // Closing the stream makes every later write to it fail.
  ASSERT_TRUE (g_output_stream_close (G_OUTPUT_STREAM (output_), nullptr, nullptr));
  Answer answer = {0, 0};

  int id = declare_failure_event (&answer);
  EXPECT_TRUE (event_producer_withdraw (producer_, id));
  // One failure for the declaration and one for the withdrawal.
  EXPECT_EQ (failures, 2);
  EXPECT_EQ (event_producer_count (producer_), 0u);
}

} // namespace
