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
  // The producer is not told of this change, so the snapshot can show "true" only by asking the
  // callback again.
  first.value = 1;

  event_producer_snapshot (producer ());

  auto written = lines ();
  // Two declarations and two snapshot records. An ASSERT, because the lines below index up to 3.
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

// The declaration asks the callback once. After the withdrawal the snapshot finds no event, so the
// count of questions stays at 1.
TEST_F (EventsysTest, WithdrawnEventIsForgottenWithItsCallback)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);

  ASSERT_TRUE (event_producer_withdraw (producer (), id));
  // A second withdrawal of the same id is refused and, as the count of lines below shows, writes
  // no record.
  EXPECT_FALSE (event_producer_withdraw (producer (), id));
  event_producer_snapshot (producer ());

  EXPECT_EQ (answer.asked, 1);
  EXPECT_EQ (event_producer_count (producer ()), 0u);
  auto written = lines ();
  // The declaration and the one withdrawal: neither the refused withdrawal nor the empty snapshot
  // adds a line.
  ASSERT_EQ (written.size (), 2u);
  auto record = parse_record (written[1]);
  ASSERT_TRUE (record.has_value ()) << written[1];
  EXPECT_EQ (record->event, "withdraw");
  EXPECT_EQ (record->id, id);
  EXPECT_EQ (record->topic, "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure");
  // No event is left at this point, so an id worked out from the number of events would come out
  // the same again.
  EXPECT_EQ (declare_failure_event (&answer), id + 1) << "ids are not reused";
}

// An update takes effect as a whole or not at all. In the first two cases a valid "reason" pair
// comes before the bad item, so applying pairs one by one would leave 7 behind, and the snapshot
// at the end would show it instead of 3.
TEST_F (EventsysTest, UpdateWithAnUnknownKeyOrMissingValueChangesAndWritesNothing)
{
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int reason = 7;
  struct Case {
    const char *what;
    std::vector<gpointer> items;
  };
  // An update list alternates key names and pointers to values. The second case has three items,
  // so its last key has no partner.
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
    // Declared inside the loop because GLib wants an error location to be NULL before each call;
    // this one is also freed at the end of each round.
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (event_producer_update (producer (), id, values, &error));
    EXPECT_NE (error, nullptr);
    // Frees the links only: the keys and values are literals and locals that the list merely
    // points to.
    g_list_free (values);
  }
  g_autoptr (GError) error = nullptr;
  // The id after the only declared one is unknown, and that is reported as "not found" even though
  // there are no values to look at.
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

// Flattens a record into one string, so that a sink call can be compared as a whole and nothing in
// the record is needed after the sink returns.
void remember_record (const EventRecord *record, gpointer user_data)
{
  std::string text = std::string (record->record) + " " + event_operation_name (record->operation) + " #" +
                     std::to_string (record->id);
  // The topic names end with a null pointer, while the source and data items come with counts.
  for (const char *const *name = record->topic_names; *name != nullptr; name++)
    text += std::string (" /") + *name;
  for (guint i = 0; i < record->source_count; i++)
    text += std::string (" s:") + record->source[i].name + "=" + std::to_string (record->source[i].number);
  for (guint i = 0; i < record->data_count; i++) {
    const EventItem &item = record->data[i];
    // The number is shown for booleans too, so disruption reads 0 or 1 here and not "false" or
    // "true".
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
  // Set before the declaration, so that the sink gets the "declare" record as well.
  event_producer_set_sink (producer (), remember_record, &seen);
  int id = declare_failure_event (&answer);
  answer.value = 1;
  event_producer_replay_to_sink (producer ());
  ASSERT_TRUE (event_producer_withdraw (producer (), id));

  // The part that all three records share; each expected text adds the value of disruption as its
  // last digit. It is 0 when declared, 1 once the replay has asked again, and still 1 in the
  // withdrawal.
  const std::string items =
      " /Device /HardwareFailure /RadarFailure s:channel=2 d:reason=3(Saturation) d:disruption=";
  const std::vector<std::string> expected = {
      "declare Initialized #1" + items + "0",
      "snapshot Initialized #1" + items + "1",
      "withdraw Deleted #1" + items + "1",
  };
  EXPECT_EQ (seen.records, expected);
  EXPECT_EQ (lines ().size (), 2u) << "the replay wrote nothing to the output";
  // Once for the declaration and once for the replay; the withdrawal shows the kept value without
  // asking.
  EXPECT_EQ (answer.asked, 2) << "the replay asked the value callback";
}

// The vectors grow together, one entry for each sink call, so index i means the same record in all
// three. The name spaces are those of the latest record alone.
struct Times {
  std::vector<std::string> time, changed;
  std::vector<bool> property;
  std::string name_spaces;
};

void remember_times (const EventRecord *record, gpointer user_data)
{
  Times *times = static_cast<Times *> (user_data);
  times->time.push_back (record->time);
  times->changed.push_back (record->changed);
  times->property.push_back (record->property != FALSE);
  times->name_spaces.clear ();
  // The end of topic_names ends the walk through topic_name_spaces too, as the two arrays run
  // level by level. The failure event gives "tns1/tnsbrov/tnsbrov".
  for (guint level = 0; record->topic_names[level] != nullptr; level++)
    times->name_spaces += std::string (level > 0 ? "/" : "") + record->topic_name_spaces[level];
}

/* The time of the last change is that of the declaration, of an update that changed a value, or of
 * a value callback's answer that differed; a replay or an update that changes nothing keeps it. */
TEST_F (EventsysTest, TheSinkIsToldWhenTheValuesLastChanged)
{
  Times times;
  Answer answer = {0, 0};
  event_producer_set_sink (producer (), remember_times, &times);
  int id = declare_failure_event (&answer);
  // Sends one key with one number. The list holds the address of the parameter, which is valid
  // just for the length of this call.
  auto update = [&] (const char *key, int value) {
    GList *values = g_list_append (g_list_append (nullptr, (gpointer) key), &value);
    EXPECT_TRUE (event_producer_update (producer (), id, values, nullptr));
    g_list_free (values);
  };
  // Record times have microseconds, so a sleep of 1500 of them keeps a fresh time from looking
  // like a kept one.
  auto later = [] { g_usleep (1500); };
  later ();
  event_producer_replay_to_sink (producer ()); /* 1: the same answer */
  later ();
  answer.value = 1;
  event_producer_replay_to_sink (producer ()); /* 2: another answer */
  later ();
  // The replay before has already stored the callback's answer 1, so this sets the value that is
  // there.
  update ("disruption", 1); /* 3: no change */
  later ();
  update ("reason", 4); /* 4 */
  later ();
  ASSERT_TRUE (event_producer_withdraw (producer (), id)); /* 5 */

  // Index 0 is the declaration; 1 to 5 are the steps numbered above.
  ASSERT_EQ (times.changed.size (), 6u);
  EXPECT_EQ (times.changed[0], times.time[0]);
  EXPECT_EQ (times.changed[1], times.time[0]);
  EXPECT_EQ (times.changed[2], times.time[2]);
  EXPECT_EQ (times.changed[3], times.time[2]);
  EXPECT_EQ (times.changed[4], times.time[4]);
  EXPECT_EQ (times.changed[5], times.time[4]);
  // Without these three the equalities above would prove nothing: they show that the record's own
  // time moved on while the time of the change stayed.
  EXPECT_NE (times.time[1], times.time[0]);
  EXPECT_NE (times.time[3], times.time[2]);
  EXPECT_NE (times.time[5], times.time[4]);
  EXPECT_EQ (times.property, std::vector<bool> (6, true)) << "its disruption key has a value callback";
  EXPECT_EQ (times.name_spaces, "tns1/tnsbrov/tnsbrov");
}

} // namespace
