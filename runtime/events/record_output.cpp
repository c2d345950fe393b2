/* The records' way to the output stream: written at once, or handed to the writer thread by a
 * source before the loop polls, which also acts on the writer's news (a failed output, a reader to
 * re-sync); writes that a cancellable ends, their records dropped and counted. */
#include "record_output.h"

namespace {

/* Prepared before the loop polls, first of all sources: whatever the iteration wrote is handed
 * over before the loop may sleep; dispatched when the writer has news. */
struct FlushSource {
  // The GSource must stay the first member: g_source_new allocates the whole struct and returns
  // its start, which the callbacks cast back to FlushSource.
  GSource source;
  RecordOutput *output;
};

void process_news (RecordOutput *output, bool at_stop);

// With news, returning TRUE gets the source dispatched without a sleep. Otherwise the timeout of
// -1 sets no limit on the poll, which the writer ends with a wakeup once it has raised its news
// flag.
gboolean flush_prepare (GSource *source, gint *timeout)
{
  RecordOutput *output = reinterpret_cast<FlushSource *> (source)->output;
  *timeout = -1;
  record_output_flush (output);
  return record_writer_has_news (output->writer);
}

// News may have come during the poll, after prepare looked.
gboolean flush_check (GSource *source)
{
  return record_writer_has_news (reinterpret_cast<FlushSource *> (source)->output->writer);
}

gboolean flush_dispatch (GSource *source, GSourceFunc, gpointer)
{
  process_news (reinterpret_cast<FlushSource *> (source)->output, false);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs flush_source_funcs = {flush_prepare, flush_check, flush_dispatch, nullptr, nullptr, nullptr};

// The error stays the caller's. The warning is only the fallback for an output without a
// write-failed function.
void tell_failure (RecordOutput *output, const GError *error)
{
  if (output->write_failed != nullptr)
    output->write_failed (error, output->write_failed_data);
  else
    g_warning ("Could not write event record: %s", error->message);
}

// Runs in whichever thread cancels, so it gets the writer, which has a lock, and not the output,
// which has none.
void on_cancelled (GCancellable *, gpointer data)
{
  record_writer_cancel (static_cast<RecordWriter *> (data));
}

// Called on attaching and on each change of the cancellable, so either may come first; until both
// are there it does nothing. A cancellable that is already cancelled calls on_cancelled at once,
// and the id is then 0.
void connect_cancellable (RecordOutput *output)
{
  if (output->cancellable != nullptr && output->writer != nullptr)
    output->cancelled_handler =
        g_cancellable_connect (output->cancellable, G_CALLBACK (on_cancelled), output->writer, nullptr);
}

// g_cancellable_disconnect waits for a handler running in another thread, so afterwards none can
// still reach the writer. It must not be called from the handler itself, which would deadlock.
void disconnect_cancellable (RecordOutput *output)
{
  if (output->cancelled_handler != 0)
    g_cancellable_disconnect (output->cancellable, output->cancelled_handler);
  output->cancelled_handler = 0;
}

/* Attached: what waits goes to the writer, a trial's first piece straight to the stream. */
void hand_over (RecordOutput *output)
{
  GString *pending = output->pending;
  if (output->stream == nullptr) {
    g_string_truncate (pending, 0);
    return;
  }
  // The trial has already failed: the later pieces of its snapshot are discarded, not queued.
  if (output->trying && output->trial_error != nullptr) {
    g_string_truncate (pending, 0);
    return;
  }
  // Only the first piece tests the stream. If it takes 40 of 100 bytes, those are erased and the
  // other 60 are queued; if it would have to wait, taken is 0 and all 100 are queued.
  if (output->trying && !output->tried) {
    output->tried = TRUE;
    gssize taken = record_writer_write_now (output->stream, pending->str, pending->len, &output->trial_error);
    if (taken < 0) {
      g_string_truncate (pending, 0);
      return;
    }
    g_string_erase (pending, 0, taken);
  }
  // Leaves pending empty whether the writer queues the bytes or drops them. At the stop this call
  // can wait for room.
  record_writer_push (output->writer, output->stream, pending, output->admission);
}

/* Unattached: one write and flush of what waits. */
gboolean write_pending (RecordOutput *output, GError **error)
{
  GString *pending = output->pending;
  g_autoptr (GError) local = nullptr;
  gboolean written = g_output_stream_write_all (output->stream, pending->str, pending->len, nullptr,
                                                output->cancellable, &local) &&
                     g_output_stream_flush (output->stream, output->cancellable, &local);
  // A cancelled write is no failure: it returns TRUE and shows only in dropped. Each record ends
  // in a newline, so a batch of three lines adds 3.
  if (!written && g_error_matches (local, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    for (gsize i = 0; i < pending->len; i++)
      output->dropped += pending->str[i] == '\n';
    written = TRUE;
  }
  // Emptied on every outcome, so a failed batch is not written again with the next one.
  g_string_truncate (pending, 0);
  if (written)
    return TRUE;
  // The trial keeps its first error; a copy, because local itself goes to the caller.
  if (output->trying) {
    if (output->trial_error == nullptr)
      output->trial_error = g_error_copy (local);
  } else if (output->write_failed != nullptr) {
    output->write_failed (local, output->write_failed_data);
  }
  g_propagate_error (error, g_steal_pointer (&local));
  return FALSE;
}

/* The writer's news: a failed output told, a stalled previous output said, and a reader that
 * records were dropped for given a snapshot once the output takes again (at the stop, at once). */
void process_news (RecordOutput *output, bool at_stop)
{
  /* What waits now comes after the gap: dropped with it, before the snapshot. */
  record_output_flush (output);
  // Taking the news resets it in the writer and passes the error's ownership to here. At the stop
  // a re-sync is reported even if the queue has not emptied yet.
  WriterNews news = record_writer_take_news (output->writer, at_stop);
  if (news.fault == OutputFault::FAILED)
    tell_failure (output, news.error);
  else if (news.fault == OutputFault::STALLED && !news.at_stop && news.fault_dropped > 0)
    g_warning ("%" G_GUINT64_FORMAT " event records dropped: the previous output took nothing for %d ms",
               news.fault_dropped, EVENT_OUTPUT_STALL_MS);
  g_clear_error (&news.error);
  if (!news.resync)
    return;
  g_warning ("%" G_GUINT64_FORMAT " event records dropped: the output fell more than %" G_GSIZE_FORMAT
             " bytes behind; a snapshot follows",
             news.dropped_behind, output->limit);
  // Under the bound, a snapshot larger than the limit would itself be dropped and call for another
  // re-sync. The flush after it has to come before BOUNDED returns, as the snapshot's last piece
  // may still be in pending.
  output->admission = Admit::WHOLE;
  output->resync (output->resync_data);
  record_output_flush (output);
  output->admission = Admit::BOUNDED;
}

} // namespace

void record_output_init (RecordOutput *output, GOutputStream *stream)
{
  *output = RecordOutput{};
  output->stream = stream != nullptr ? static_cast<GOutputStream *> (g_object_ref (stream)) : nullptr;
  output->pending = g_string_sized_new (kPendingLimit);
  output->limit = EVENT_OUTPUT_QUEUE_LIMIT;
  output->admission = Admit::BOUNDED;
}

void record_output_clear (RecordOutput *output)
{
  record_output_flush (output);
  // Before the writer is freed, since the handler holds a bare pointer to it.
  disconnect_cancellable (output);
  // Blocks until the queue is written or given up, then joins the thread. The source still refers
  // to the writer until it is destroyed below, so the loop must not run in between.
  if (output->writer != nullptr)
    g_clear_pointer (&output->writer, record_writer_free);
  if (output->flush_source != nullptr) {
    g_source_destroy (output->flush_source);
    g_clear_pointer (&output->flush_source, g_source_unref);
  }
  g_clear_object (&output->stream);
  g_clear_object (&output->cancellable);
  g_clear_error (&output->trial_error);
  g_string_free (output->pending, TRUE);
}

void record_output_set_stream (RecordOutput *output, GOutputStream *stream)
{
  record_output_flush (output);
  // Referenced before the old one is released, so passing the current stream again is fine. Pieces
  // already queued hold their own reference to the old stream.
  if (stream != nullptr)
    g_object_ref (stream);
  g_clear_object (&output->stream);
  output->stream = stream;
}

void record_output_begin_trial (RecordOutput *output)
{
  // Before trying is set, so that earlier records do not count as the trial's first write.
  record_output_flush (output);
  output->trying = TRUE;
  output->tried = FALSE;
  output->admission = Admit::WHOLE;
}

gboolean record_output_end_trial (RecordOutput *output, GError **error)
{
  // Must run while trying is still set: when attached, a snapshot shorter than kPendingLimit gets
  // its first write only here. The error is ignored because trial_error has it too.
  g_autoptr (GError) ignored = nullptr;
  (void) record_output_flush_quietly (output, &ignored);
  output->trying = FALSE;
  output->admission = Admit::BOUNDED;
  if (output->trial_error == nullptr)
    return TRUE;
  g_propagate_error (error, g_steal_pointer (&output->trial_error));
  return FALSE;
}

void record_output_attach (RecordOutput *output, GMainContext *context, RecordResyncFunc resync,
                           gpointer data)
{
  output->resync = resync;
  output->resync_data = data;
  output->writer = record_writer_new (context, output->limit);
  connect_cancellable (output);
  GSource *source = g_source_new (&flush_source_funcs, sizeof (FlushSource));
  reinterpret_cast<FlushSource *> (source)->output = output;
  // GLib may stop preparing sources once one of a more urgent priority is ready; at the most
  // urgent priority, the hand-over happens in busy iterations too.
  g_source_set_priority (source, G_MININT);
  g_source_set_static_name (source, "event records");
  (void) g_source_attach (source, context);
  output->flush_source = source;
}

void record_output_set_limit (RecordOutput *output, gsize limit)
{
  // Kept here as well, for a writer made later and for the warning about dropped records.
  output->limit = limit;
  if (output->writer != nullptr)
    record_writer_set_limit (output->writer, limit);
}

void record_output_set_cancellable (RecordOutput *output, GCancellable *cancellable)
{
  // Comes first, while the old cancellable that the handler id belongs to is still referenced.
  disconnect_cancellable (output);
  if (cancellable != nullptr)
    g_object_ref (cancellable);
  g_clear_object (&output->cancellable);
  output->cancellable = cancellable;
  connect_cancellable (output);
}

gboolean record_output_flush_quietly (RecordOutput *output, GError **error)
{
  /* A failure told from here may come back through a log writer that flushes records first. */
  if (output->pending->len == 0 || output->flushing)
    return TRUE;
  output->flushing = TRUE;
  gboolean written = TRUE;
  if (output->writer != nullptr)
    hand_over (output);
  else
    written = write_pending (output, error);
  output->flushing = FALSE;
  return written;
}

void record_output_flush (RecordOutput *output)
{
  g_autoptr (GError) error = nullptr;
  // In a trial the error is kept for its end, and a write-failed function has already been told.
  if (!record_output_flush_quietly (output, &error) && !output->trying && output->write_failed == nullptr)
    g_warning ("Could not write event record: %s", error->message);
}

gboolean record_output_flush_before_log (RecordOutput *output, GError **error)
{
  // Without a writer the write is complete on return, so there is nothing to wait for.
  if (output->writer == nullptr)
    return record_output_flush_quietly (output, error);
  if (!output->flushing) {
    (void) record_output_flush_quietly (output, error);
    record_writer_wait_taken (output->writer, kLogWaitUs);
  }
  return TRUE;
}

void record_output_begin_stop (RecordOutput *output)
{
  if (output->writer == nullptr)
    return;
  // Goes before the stop begins: a push during the stop waits for room, while here what exceeds
  // the bound is dropped and made good by the snapshot that process_news then asks for.
  record_output_flush (output);
  record_writer_begin_stop (output->writer);
  process_news (output, true);
}

EventOutputEnd record_output_finish (RecordOutput *output, guint64 *dropped)
{
  if (output->writer == nullptr) {
    g_autoptr (GError) error = nullptr;
    const gboolean written = record_output_flush_quietly (output, &error);
    if (!written && output->write_failed == nullptr)
      g_warning ("Could not write event record: %s", error->message);
    *dropped = output->dropped;
    // A failed last write outranks records lost to the cancellable earlier.
    return !written              ? EVENT_OUTPUT_FAILED
           : output->dropped > 0 ? EVENT_OUTPUT_CANCELLED
                                 : EVENT_OUTPUT_WRITTEN;
  }
  // Harmless if the stop has already begun: the writer keeps the time of the first call for its
  // stall deadline.
  record_output_begin_stop (output);
  const OutputFault fault = record_writer_finish (output->writer, dropped);
  // Tells of a failure that came while the queue drained. The result was read before, from a field
  // that taking the news does not reset.
  process_news (output, true);
  switch (fault) {
  case OutputFault::STALLED:
    return EVENT_OUTPUT_STALLED;
  case OutputFault::CANCELLED:
    return EVENT_OUTPUT_CANCELLED;
  case OutputFault::FAILED:
    return EVENT_OUTPUT_FAILED;
  default:
    return EVENT_OUTPUT_WRITTEN;
  }
}
