/* The event library: what a declaration keeps, the shape of each record read back with json-glib,
 * the text form, value callbacks, and one flushed line per record. */
#include "event_producer.h"
#include "records.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Each test writes records into a memory stream through one producer, then splits that stream into
// lines and parses them to check what was written. The fixture owns the stream and the producer,
// which is made on first use, so the first call fixes its format. A shared helper declares a
// failure event with two fixed integers, a three-level topic and a boolean that a callback
// supplies from a struct the test holds. Tests then snapshot, update or withdraw by the returned
// id, and compare the lines, the callback count and the number of live events.
struct Answer {
  int value;
  // Goes up once per callback, so a declaration followed by one snapshot leaves it at 2.
  int asked;
};

// Hands over the address of the test's own int, so a test that changes value after declaring sees
// the new one in the next record that asks.
gboolean answer_disruption (EventValueRequest *request, gpointer user_data)
{
  Answer *answer = static_cast<Answer *> (user_data);
  answer->asked++;
  return event_set_value (request, "disruption", &answer->value);
}

class EventsysTest : public testing::Test {
protected:
  void SetUp () override { output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ()); }

  // The producer goes first, because it was given the stream to write to.
  void TearDown () override
  {
    event_producer_free (producer_);
    g_clear_object (&output_);
  }

  // The format counts only in the call that creates the producer; later calls return the existing
  // one whatever they pass. A test that wants text must therefore call this before
  // declare_failure_event(), which asks with the default.
  EventProducer *producer (EventFormat format = EVENT_FORMAT_JSON)
  {
    if (producer_ == nullptr)
      producer_ = event_producer_new (G_OUTPUT_STREAM (output_), format);
    return producer_;
  }

  /* The failure event as the plugin declares it; the caller's storage ends with the call. */
  int declare_failure_event (Answer *answer, const char *reason_name = "Saturation")
  {
    // These locals are set to 99 once the event is declared and are gone when the helper returns.
    // A later snapshot that still shows 2 and 3 proves that the producer works from copies.
    int channel = 2;
    int reason = 3;
    EventDeclaration *d = event_declaration_new (0);
    event_declaration_add_key_value (d, "channel", &channel, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, "channel", "Channel Identifier", nullptr);
    event_declaration_add_key_value (d, "reason", &reason, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, "reason", "Reason Code", reason_name);
    // Added without a value: the callback set below supplies it whenever a record needs it.
    event_declaration_add_key (d, "disruption", EVENT_VALUE_BOOL);
    event_declaration_add_key_value (d, "topic0", "Device", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic1", "HardwareFailure", EVENT_VALUE_STRING);
    event_declaration_add_key_value (d, "topic2", "RadarFailure", EVENT_VALUE_STRING);
    // The name space becomes a prefix of its level, and the levels are joined with slashes: topic0
    // turns into "tns1:Device", the start of the topic the tests expect.
    event_declaration_set_name_space (d, "topic0", "tns1");
    event_declaration_set_name_space (d, "topic1", "tnsbrov");
    event_declaration_set_name_space (d, "topic2", "tnsbrov");
    event_declaration_add_key_tag (d, "channel", "onvif-source");
    event_declaration_add_key_tag (d, "reason", "onvif-data");
    // The pointer is passed on as it is, so the Answer must live as long as the event can still be
    // asked for its value.
    event_declaration_set_property (d, "disruption", answer_disruption, answer);
    int id = event_producer_declare (producer (), d);
    channel = 99;
    reason = 99;
    // The declaration ends here while the event stays declared, so later snapshots and withdrawals
    // cannot lean on the caller's object.
    event_declaration_free (d);
    return id;
  }

  // Reads the whole stream again on each call, so it can be used in the middle of a test and
  // counts from the first record, not from the last call.
  std::vector<std::string> lines () { return output_lines (output_); }

  GMemoryOutputStream *output_ = nullptr;
  // Null until producer() makes one or a test sets its own; TearDown() frees it either way.
  EventProducer *producer_ = nullptr;
};

TEST_F (EventsysTest, DeclareRecordCarriesIdTopicTimesAndTypedCopiedKeys)
{
  Answer answer = {1, 0};
  ASSERT_EQ (declare_failure_event (&answer), 1);

  auto written = lines ();
  ASSERT_EQ (written.size (), 1u);
  g_autoptr (JsonNode) node = parse_record (written[0]);
  ASSERT_NE (node, nullptr) << written[0];
  JsonObject *record = json_node_get_object (node);
  EXPECT_STREQ (json_object_get_string_member (record, "event"), "declare");
  EXPECT_EQ (json_object_get_int_member (record, "id"), 1);
  EXPECT_STREQ (json_object_get_string_member (record, "topic"),
                "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure");
  EXPECT_TRUE (std::regex_match (json_object_get_string_member (record, "time"),
                                 std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << json_object_get_string_member (record, "time");
  JsonNode *monotonic = json_object_get_member (record, "monotonic_us");
  ASSERT_NE (monotonic, nullptr);
  // json-glib gives a number without a fraction the type int64; a time written as a double would
  // fail here.
  EXPECT_EQ (json_node_get_value_type (monotonic), G_TYPE_INT64);
  EXPECT_LE (json_node_get_int (monotonic), g_get_monotonic_time ());

  JsonObject *keys = json_object_get_object_member (record, "keys");
  // Six keys were added, three of them topic levels, which leaves channel, reason and disruption.
  EXPECT_EQ (json_object_get_size (keys), 3u) << "topic levels are not payload keys";
  JsonObject *channel = json_object_get_object_member (keys, "channel");
  EXPECT_STREQ (json_object_get_string_member (channel, "type"), "int");
  EXPECT_EQ (json_object_get_int_member (channel, "value"), 2);
  EXPECT_STREQ (json_object_get_string_member (channel, "key_nice_name"), "Channel Identifier");
  // The helper passed a null value name for channel, so the member must be absent, not empty or
  // null.
  EXPECT_FALSE (json_object_has_member (channel, "value_nice_name"));
  JsonObject *reason = json_object_get_object_member (keys, "reason");
  EXPECT_EQ (json_object_get_int_member (reason, "value"), 3);
  EXPECT_STREQ (json_object_get_string_member (reason, "value_nice_name"), "Saturation");
  EXPECT_STREQ (json_array_get_string_element (json_object_get_array_member (reason, "tags"), 0),
                "onvif-data");
  JsonObject *disruption = json_object_get_object_member (keys, "disruption");
  EXPECT_STREQ (json_object_get_string_member (disruption, "type"), "bool");
  EXPECT_TRUE (json_object_get_boolean_member (disruption, "value"));
  EXPECT_EQ (answer.asked, 1);
}

TEST_F (EventsysTest, SnapshotAsksValueCallbacksAgainForEveryDeclaredEventInIdOrder)
{
  Answer first = {0, 0};
  Answer second = {0, 0};
  int first_id = declare_failure_event (&first);
  int second_id = declare_failure_event (&second);
  // Both declarations have already been written with 0, so a true value in the snapshot can only
  // come from asking again.
  first.value = 1;

  event_producer_snapshot (producer ());

  auto written = lines ();
  ASSERT_EQ (written.size (), 4u);
  g_autoptr (JsonNode) a = parse_record (written[2]);
  g_autoptr (JsonNode) b = parse_record (written[3]);
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);
  JsonObject *snap_first = json_node_get_object (a);
  EXPECT_STREQ (json_object_get_string_member (snap_first, "event"), "snapshot");
  EXPECT_EQ (json_object_get_int_member (snap_first, "id"), first_id);
  EXPECT_TRUE (json_node_get_boolean (record_value (snap_first, "disruption")));
  EXPECT_EQ (json_node_get_int (record_value (snap_first, "channel")), 2);
  EXPECT_EQ (json_object_get_int_member (json_node_get_object (b), "id"), second_id);
  EXPECT_EQ (first.asked, 2);
  EXPECT_EQ (second.asked, 2);
}

TEST_F (EventsysTest, WithdrawnEventIsForgottenWithItsCallback)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);

  ASSERT_TRUE (event_producer_withdraw (producer (), id));
  // A second withdrawal of the same id is refused and writes no line, as the count of two lines
  // below shows.
  EXPECT_FALSE (event_producer_withdraw (producer (), id));
  event_producer_snapshot (producer ());

  // The one call came from the declaration: neither the withdrawal record nor the snapshot after
  // it asked again.
  EXPECT_EQ (answer.asked, 1);
  EXPECT_EQ (event_producer_count (producer ()), 0u);
  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  g_autoptr (JsonNode) node = parse_record (written[1]);
  ASSERT_NE (node, nullptr);
  JsonObject *record = json_node_get_object (node);
  EXPECT_STREQ (json_object_get_string_member (record, "event"), "withdraw");
  EXPECT_EQ (json_object_get_int_member (record, "id"), id);
  EXPECT_STREQ (json_object_get_string_member (record, "topic"),
                "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure");
  EXPECT_EQ (declare_failure_event (&answer), id + 1) << "ids are not reused";
}

TEST_F (EventsysTest, UpdateWithAnUnknownKeyOrMissingValueChangesAndWritesNothing)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int reason = 7;
  struct Case {
    const char *what;
    std::vector<gpointer> items;
  };
  // Each list alternates key and value. The first two cases start with a valid pair, reason = 7,
  // so an update that applied pairs one by one would leave 7 behind before it reached the bad
  // item.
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
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (event_producer_update (producer (), id, values, &error));
    EXPECT_NE (error, nullptr);
    // Frees the links alone; the items are string literals and the address of a local.
    g_list_free (values);
  }
  g_autoptr (GError) error = nullptr;
  // Only id has been declared, so id + 1 names no event, and the error must be the specific
  // not-found code.
  EXPECT_FALSE (event_producer_update (producer (), id + 1, nullptr, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));

  event_producer_snapshot (producer ());
  auto written = lines ();
  ASSERT_EQ (written.size (), 2u) << "only the declaration and the snapshot";
  g_autoptr (JsonNode) snapshot = parse_record (written[1]);
  // Still the declared 3, not 7: the good pair ahead of the bad one was dropped too.
  EXPECT_EQ (json_node_get_int (record_value (json_node_get_object (snapshot), "reason")), 3);
}

TEST_F (EventsysTest, TextFormIsOneReadableLineWithQuotedStrings)
{
  Answer answer = {1, 0};
  // Makes the text producer before the helper can create a JSON one.
  producer (EVENT_FORMAT_TEXT);
  declare_failure_event (&answer);
  EventDeclaration *d = event_declaration_new (0);
  // Holds a real newline and real quotes. Written raw, the newline would split the record and give
  // three lines instead of two; the raw string in the last check expects a backslash and an n in
  // its place.
  event_declaration_add_key_value (d, "name", "two\nlines \"quoted\"", EVENT_VALUE_STRING);
  event_declaration_add_key_value (d, "topic0", "Test", EVENT_VALUE_STRING);
  event_producer_declare (producer (), d);
  event_declaration_free (d);

  auto written = lines ();
  ASSERT_EQ (written.size (), 2u);
  EXPECT_TRUE (
      std::regex_match (written[0], std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z declare #1 )"
                                                R"(tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure )"
                                                R"(channel=2 reason=3 disruption=true)")))
      << written[0];
  EXPECT_NE (written[1].find (R"(Test name="two\nlines \"quoted\"")"), std::string::npos) << written[1];
}

TEST_F (EventsysTest, EveryRecordIsFlushedThroughABufferedStream)
{
  // The buffer is far larger than a record, so without a flush after each one nothing would have
  // reached output_ when the lines are counted.
  g_autoptr (GOutputStream) buffered = g_buffered_output_stream_new_sized (G_OUTPUT_STREAM (output_), 65536);
  // Set directly, so that producer() inside the helper returns this one and not a new producer on
  // the bare stream.
  producer_ = event_producer_new (buffered, EVENT_FORMAT_JSON);
  Answer answer = {0, 0};

  declare_failure_event (&answer);
  EXPECT_EQ (lines ().size (), 1u);
  event_producer_snapshot (producer_);
  EXPECT_EQ (lines ().size (), 2u);
}

TEST_F (EventsysTest, AFailedWriteIsReportedAndTheProducerCarriesOn)
{
  int failures = 0;
  producer ();
  // A lambda without captures converts to a plain function pointer, so the counter has to travel
  // through the data argument.
  event_producer_set_write_failed_func (
      producer_, [] (gpointer data) { ++*static_cast<int *> (data); }, &failures);
  // With the stream closed, each later write fails.
  ASSERT_TRUE (g_output_stream_close (G_OUTPUT_STREAM (output_), nullptr, nullptr));
  Answer answer = {0, 0};

  int id = declare_failure_event (&answer);
  EXPECT_TRUE (event_producer_withdraw (producer_, id));
  // One failure for the declaration record and one for the withdrawal; both calls still did their
  // work on the list of events.
  EXPECT_EQ (failures, 2);
  EXPECT_EQ (event_producer_count (producer_), 0u);
}

} // namespace
