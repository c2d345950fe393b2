/* The records' way to the output: flushed per record; attached, handed once per loop iteration to
 * a writer thread that writes them in order and gives up an output that a newer one waits behind;
 * a failed write reported. */
#include "events_fixture.h"

#include <gio/gunixoutputstream.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

using namespace test_support;

namespace {

/* The warnings logged since the last take, whatever thread logged them. */
class Warnings {
public:
  // GLib accepts a log writer once per process, so it is installed by the first instance and
  // stays. Later instances share it and merely drop what earlier tests left behind.
  Warnings ()
  {
    static std::once_flag installed;
    std::call_once (installed, [] { g_log_set_writer_func (record, nullptr, nullptr); });
    std::lock_guard<std::mutex> guard (lock ());
    seen ().clear ();
  }

  // Moves the messages out under the lock, which leaves the list empty for the next take.
  std::vector<std::string> take ()
  {
    std::lock_guard<std::mutex> guard (lock ());
    return std::move (seen ());
  }

private:
  // A static inside a function is set up on first use, whichever thread comes first; record has no
  // instance to hold the mutex or the list.
  static std::mutex &lock ()
  {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string> &seen ()
  {
    static std::vector<std::string> lines;
    return lines;
  }
  // Runs in the thread that logs, hence the lock, and passes the message on to GLib's default
  // writer so that it still gets printed.
  static GLogWriterOutput record (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                  gpointer data)
  {
    // The level is tested in the loop condition, so for anything but a warning the body does not
    // run at all.
    for (gsize i = 0; i < n_fields && (level & G_LOG_LEVEL_WARNING); i++) {
      if (!g_str_equal (fields[i].key, "MESSAGE"))
        continue;
      std::lock_guard<std::mutex> guard (lock ());
      seen ().emplace_back (static_cast<const char *> (fields[i].value));
    }
    return g_log_writer_default (level, fields, n_fields, data);
  }
};

/* A pipe: the producer's side as a stream, ours read as lines. */
class Pipe {
public:
  // Both ends are non-blocking, and read_lines depends on that to stop once the pipe is empty. A
  // size of 0 keeps the system's default capacity.
  explicit Pipe (int size = 0)
  {
    int ends[2];
    EXPECT_EQ (pipe2 (ends, O_CLOEXEC | O_NONBLOCK), 0);
    if (size > 0) {
      EXPECT_GT (fcntl (ends[0], F_SETPIPE_SZ, size), 0);
    }
    reader_ = ends[0];
    // TRUE hands the write end to the stream, which closes it; the read end stays ours to close.
    stream_ = g_unix_output_stream_new (ends[1], TRUE);
  }
  ~Pipe ()
  {
    g_object_unref (stream_);
    close (reader_);
  }

  GOutputStream *stream () const { return stream_; }

  /* Reads what is there, waiting up to timeout_ms for more until there are count whole lines. */
  const std::vector<std::string> &read_lines (size_t count, int timeout_ms = 5000)
  {
    // The monotonic clock counts microseconds, hence the factor of 1000.
    const gint64 deadline = g_get_monotonic_time () + timeout_ms * G_GINT64_CONSTANT (1000);
    for (;;) {
      char buffer[65536];
      ssize_t got;
      // Reads until the pipe is empty or closed, before the deadline is looked at, so even a
      // timeout of 0 gets everything already there.
      while ((got = read (reader_, buffer, sizeof buffer)) > 0)
        partial_.append (buffer, static_cast<size_t> (got));
      // Moves whole lines out of partial_: "a\nb\nc" gives "a" and "b" and leaves "c" for a later
      // read. The erase comes after the push because it is the loop's last step.
      for (size_t end; (end = partial_.find ('\n')) != std::string::npos; partial_.erase (0, end + 1))
        lines_.push_back (partial_.substr (0, end));
      const gint64 left = deadline - g_get_monotonic_time ();
      // Returns all the lines since the pipe was made, not just the new ones, so callers count
      // from the start.
      if (lines_.size () >= count || left <= 0)
        return lines_;
      // One millisecond is added because the division rounds down; with less than that left, poll
      // would return at once and the loop would spin.
      struct pollfd ready = {reader_, POLLIN, 0};
      (void) poll (&ready, 1, static_cast<int> (left / 1000) + 1);
    }
  }

private:
  int reader_;
  GOutputStream *stream_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Shortens records to texts such as "declare #1"; a line that does not parse stays in the list as
// "bad: ...", so positions are kept and the failure shows it.
std::vector<std::string> events_of (const std::vector<std::string> &lines)
{
  std::vector<std::string> events;
  for (const std::string &line : lines) {
    auto record = parse_record (line);
    events.push_back (record.has_value () ? record->event + " #" + std::to_string (record->id)
                                          : "bad: " + line);
  }
  return events;
}

TEST_F (EventsysTest, EveryRecordIsFlushedThroughABufferedStream)
{
  // The buffer is far larger than the two records, so they reach output_ only if the producer
  // flushes after each.
  g_autoptr (GOutputStream) buffered = g_buffered_output_stream_new_sized (G_OUTPUT_STREAM (output_), 65536);
  producer_ = event_producer_new (buffered, EVENT_FORMAT_JSON);
  Answer answer = {0, 0};

  declare_failure_event (&answer);
  EXPECT_EQ (lines ().size (), 1u);
  event_producer_snapshot (producer_);
  EXPECT_EQ (lines ().size (), 2u);
}

TEST_F (EventsysTest, AnAttachedProducerHandsItsRecordsToItsWriterOncePerIterationAndInPieces)
{
  Pipe pipe;
  GMainContext *context = g_main_context_new ();
  producer_ = event_producer_new (pipe.stream (), EVENT_FORMAT_JSON);
  // From here on the records wait for an iteration of this context, which the test runs by hand.
  event_producer_attach (producer_, context);
  Answer answer = {0, 0};
  int id = declare_failure_event (&answer);
  const int reason = 5;
  GList value = {(gpointer) &reason, nullptr, nullptr};
  GList key = {(gpointer) "reason", &value, nullptr};
  ASSERT_TRUE (event_producer_update (producer_, id, &key, nullptr));
  // Waits 50 ms for a line that must not come, since the loop has not run yet.
  EXPECT_TRUE (pipe.read_lines (1, 50).empty ()) << "handed over before the loop came round";

  (void) g_main_context_iteration (context, FALSE);
  EXPECT_EQ (events_of (pipe.read_lines (2)), (std::vector<std::string>{"declare #1", "update #1"}))
      << "the loop must not go to sleep with records kept back";

  /* Many records in one iteration go in pieces, in order, without waiting for the loop. */
  for (int i = 0; i < 1000; i++)
    (void) declare_failure_event (&answer);
  // 1002 records are due: the first declaration, its update and these 1000. Most arrive without
  // the loop, but the last, unfilled piece must still be held back.
  const size_t before_the_loop = pipe.read_lines (900, 5000).size ();
  EXPECT_GE (before_the_loop, 900u);
  EXPECT_LT (before_the_loop, 1002u) << "what the last piece holds waits for the loop";
  (void) g_main_context_iteration (context, FALSE);
  const std::vector<std::string> events = events_of (pipe.read_lines (1002));
  ASSERT_EQ (events.size (), 1002u);
  // Indexes 0 and 1 are "declare #1" and "update #1". The 1000 later declarations have ids 2 to
  // 1001, so each one's index equals its id.
  for (int i = 2; i < 1002; i++)
    EXPECT_EQ (events[i], "declare #" + std::to_string (i)) << "at " << i;

  // The producer goes before the context it is attached to and before the pipe, which is destroyed
  // when the function ends.
  event_producer_free (producer_);
  producer_ = nullptr;
  g_main_context_unref (context);
}

/* A reader that takes nothing holds up neither the caller nor a newer output: the newer one's
 * records come once the older has taken nothing for 500 ms, and one warning counts what it lost. */
TEST_F (EventsysTest, AnOutputThatTakesNothingIsGivenUpForTheOneThatFollowsIt)
{
  Warnings warnings;
  // The first pipe is too small for 100 records and is not read until the end, so it stalls. The
  // second has to take 100 snapshot records in one go.
  Pipe stalled (4096), next;
  GMainContext *context = g_main_context_new ();
  producer_ = event_producer_new (stalled.stream (), EVENT_FORMAT_JSON);
  event_producer_attach (producer_, context);
  Answer answer = {0, 0};
  const int declared = 100;
  for (int i = 0; i < declared; i++) {
    (void) declare_failure_event (&answer);
    (void) g_main_context_iteration (context, FALSE);
  }

  /* The new output's snapshot is tried at once; what follows it waits behind the stalled one. */
  g_autoptr (GError) error = nullptr;
  const gint64 switched = g_get_monotonic_time ();
  ASSERT_TRUE (event_producer_reopen (producer_, next.stream (), EVENT_FORMAT_JSON, &error));
  // The timeout of 0 means that the whole snapshot must be in the pipe by the time
  // event_producer_reopen returns.
  EXPECT_EQ (next.read_lines (declared, 0).size (), static_cast<size_t> (declared));
  // This record comes after the snapshot, so it is the one that has to wait until the stalled
  // output is given up.
  EXPECT_TRUE (event_producer_withdraw (producer_, 1));
  (void) g_main_context_iteration (context, FALSE);
  const std::vector<std::string> taken = next.read_lines (declared + 1, 5000);
  const gint64 waited_ms = (g_get_monotonic_time () - switched) / 1000;
  ASSERT_EQ (taken.size (), static_cast<size_t> (declared + 1));
  EXPECT_EQ (events_of (taken).front (), "snapshot #1");
  EXPECT_EQ (events_of (taken).back (), "withdraw #1");
  // The 50 ms of slack are there because the old output may have stopped taking data a little
  // before the switch, where this clock starts.
  EXPECT_GE (waited_ms, EVENT_OUTPUT_STALL_MS - 50) << "the stalled output was given up too soon";

  while (g_main_context_iteration (context, FALSE))
    ;
  // Counts complete lines only; a record cut off by the full pipe counts as lost. With 9 whole
  // lines the warning has to say 91.
  const size_t whole = stalled.read_lines (declared, 0).size ();
  EXPECT_LT (whole, static_cast<size_t> (declared));
  const std::vector<std::string> said = warnings.take ();
  ASSERT_EQ (said.size (), 1u);
  EXPECT_EQ (said[0], std::to_string (declared - whole) +
                          " event records dropped: the previous output took nothing for 500 ms");

  event_producer_free (producer_);
  producer_ = nullptr;
  g_main_context_unref (context);
}

TEST_F (EventsysTest, AFailedWriteIsReportedAndTheProducerCarriesOn)
{
  std::vector<std::string> failures;
  producer ();
  // The lambda captures nothing, so it can serve as a plain function pointer; the vector reaches
  // it through the data argument.
  event_producer_set_write_failed_func (
      producer_,
      [] (const GError *error, gpointer data) {
        static_cast<std::vector<std::string> *> (data)->emplace_back (error->message);
      },
      &failures);
  // With the stream closed beforehand, each write of the producer fails, starting with the first
  // declaration.
  ASSERT_TRUE (g_output_stream_close (G_OUTPUT_STREAM (output_), nullptr, nullptr));
  Answer answer = {0, 0};

  int id = declare_failure_event (&answer);
  EXPECT_TRUE (event_producer_withdraw (producer_, id));
  // One report per record: the declaration's and the withdrawal's. The text is GIO's own for a
  // closed stream.
  EXPECT_EQ (failures, std::vector<std::string> (2, "Stream is already closed"));
  EXPECT_EQ (event_producer_count (producer_), 0u);
}

} // namespace
