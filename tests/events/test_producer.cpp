/* The producer: snapshots in id order with fresh values, withdrawal, refused updates, and the sink. */
#include "events_fixture.h"

using namespace test_support;

namespace {

TEST_F (EventsysTest, SnapshotAsksValueCallbacksAgainForEveryDeclaredEventInIdOrder)
{
  Answer first = {0, 0};
  Answer second = {0, 0};
  int first_id = declare_failure_event (&first);
  int second_id = declare_failure_event (&second);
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

TEST_F (EventsysTest, WithdrawnEventIsForgottenWithItsCallback)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);

  ASSERT_TRUE (event_producer_withdraw (producer (), id));
  EXPECT_FALSE (event_producer_withdraw (producer (), id));
  event_producer_snapshot (producer ());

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

TEST_F (EventsysTest, UpdateWithAnUnknownKeyOrMissingValueChangesAndWritesNothing)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int reason = 7;
  struct Case {
    const char *what;
    std::vector<gpointer> items;
  };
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
    g_list_free (values);
  }
  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (event_producer_update (producer (), id + 1, nullptr, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));

  event_producer_snapshot (producer ());
  auto written = lines ();
  ASSERT_EQ (written.size (), 2u) << "only the declaration and the snapshot";
  auto snapshot = parse_record (written[1]);
  ASSERT_TRUE (snapshot.has_value ()) << written[1];
  EXPECT_EQ (snapshot->value ("reason"), "3");
}

struct Seen {
  std::vector<std::string> records;
};

void remember_record (const EventRecord *record, gpointer user_data)
{
  std::string text = std::string (record->record) + " " + event_operation_name (record->operation) + " #" +
                     std::to_string (record->id);
  for (const char *const *name = record->topic_names; *name != nullptr; name++)
    text += std::string (" /") + *name;
  for (guint i = 0; i < record->source_count; i++)
    text += std::string (" s:") + record->source[i].name + "=" + std::to_string (record->source[i].number);
  for (guint i = 0; i < record->data_count; i++) {
    const EventItem &item = record->data[i];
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
  event_producer_set_sink (producer (), remember_record, &seen);
  int id = declare_failure_event (&answer);
  answer.value = 1;
  event_producer_replay_to_sink (producer ());
  ASSERT_TRUE (event_producer_withdraw (producer (), id));

  const std::string items =
      " /Device /HardwareFailure /RadarFailure s:channel=2 d:reason=3(Saturation) d:disruption=";
  const std::vector<std::string> expected = {
      "declare Initialized #1" + items + "0",
      "snapshot Initialized #1" + items + "1",
      "withdraw Deleted #1" + items + "1",
  };
  EXPECT_EQ (seen.records, expected);
  EXPECT_EQ (lines ().size (), 2u) << "the replay wrote nothing to the output";
  EXPECT_EQ (answer.asked, 2) << "the replay asked the value callback";
}

} // namespace
