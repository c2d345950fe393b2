/* The records' way to the output: flushed per record, once per loop iteration when attached, and a
 * failed write reported. */
#include "events_fixture.h"

using namespace test_support;

namespace {

TEST_F (EventsysTest, EveryRecordIsFlushedThroughABufferedStream)
{
  g_autoptr (GOutputStream) buffered = g_buffered_output_stream_new_sized (G_OUTPUT_STREAM (output_), 65536);
  producer_ = event_producer_new (buffered, EVENT_FORMAT_JSON);
  Answer answer = {0, 0};

  declare_failure_event (&answer);
  EXPECT_EQ (lines ().size (), 1u);
  event_producer_snapshot (producer_);
  EXPECT_EQ (lines ().size (), 2u);
}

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
  EXPECT_EQ (lines ().size (), 2u) << "the loop must not go to sleep with records unwritten";

  /* Many records in one iteration: what waits stays bounded. */
  for (int i = 0; i < 1000; i++)
    (void) declare_failure_event (&answer);
  gsize written = g_memory_output_stream_get_data_size (output_);
  event_producer_flush (producer_);
  gsize total = g_memory_output_stream_get_data_size (output_);
  EXPECT_EQ (lines ().size (), 1002u);
  EXPECT_LT (total - written, 64u * 1024 + 1024) << "held back " << total - written << " bytes";

  event_producer_free (producer_);
  producer_ = nullptr;
  g_main_context_unref (context);
}

TEST_F (EventsysTest, AFailedWriteIsReportedAndTheProducerCarriesOn)
{
  int failures = 0;
  producer ();
  event_producer_set_write_failed_func (
      producer_, [] (gpointer data) { ++*static_cast<int *> (data); }, &failures);
  ASSERT_TRUE (g_output_stream_close (G_OUTPUT_STREAM (output_), nullptr, nullptr));
  Answer answer = {0, 0};

  int id = declare_failure_event (&answer);
  EXPECT_TRUE (event_producer_withdraw (producer_, id));
  EXPECT_EQ (failures, 2);
  EXPECT_EQ (event_producer_count (producer_), 0u);
}

} // namespace
