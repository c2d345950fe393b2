/* The records' way to the output stream: one write and flush for what waits, a source that does it
 * before the loop polls, and writes that a cancellable ends, their records dropped and counted. */
#include "record_output.h"

namespace {

/* Prepared before the loop polls, first of all sources: whatever the iteration wrote goes out in
 * one write before the loop may sleep. */
struct FlushSource {
  GSource source;
  RecordOutput *output;
};

gboolean flush_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  record_output_flush (reinterpret_cast<FlushSource *> (source)->output);
  return FALSE;
}

gboolean flush_dispatch (GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs flush_source_funcs = {flush_prepare, nullptr, flush_dispatch, nullptr, nullptr, nullptr};

} // namespace

void record_output_init (RecordOutput *output, GOutputStream *stream)
{
  *output = RecordOutput{};
  output->stream = stream != nullptr ? static_cast<GOutputStream *> (g_object_ref (stream)) : nullptr;
  output->pending = g_string_sized_new (kPendingLimit);
}

void record_output_clear (RecordOutput *output)
{
  record_output_flush (output);
  if (output->flush_source != nullptr) {
    g_source_destroy (output->flush_source);
    g_clear_pointer (&output->flush_source, g_source_unref);
  }
  g_clear_object (&output->stream);
  g_clear_object (&output->cancellable);
  g_string_free (output->pending, TRUE);
}

void record_output_set_stream (RecordOutput *output, GOutputStream *stream)
{
  record_output_flush (output);
  if (stream != nullptr)
    g_object_ref (stream);
  g_clear_object (&output->stream);
  output->stream = stream;
}

void record_output_attach (RecordOutput *output, GMainContext *context)
{
  GSource *source = g_source_new (&flush_source_funcs, sizeof (FlushSource));
  reinterpret_cast<FlushSource *> (source)->output = output;
  g_source_set_priority (source, G_MININT);
  g_source_set_static_name (source, "event records");
  (void) g_source_attach (source, context);
  output->flush_source = source;
}

gboolean record_output_flush_quietly (RecordOutput *output, GError **error)
{
  /* A failure logged by record_output_flush may come back here through a log writer that flushes
   * records first. */
  if (output->pending->len == 0 || output->flushing)
    return TRUE;
  output->flushing = TRUE;
  g_autoptr (GError) local = nullptr;
  gboolean written = g_output_stream_write_all (output->stream, output->pending->str, output->pending->len,
                                                nullptr, output->cancellable, &local) &&
                     g_output_stream_flush (output->stream, output->cancellable, &local);
  if (!written && g_error_matches (local, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    for (gsize i = 0; i < output->pending->len; i++)
      output->dropped += output->pending->str[i] == '\n';
    written = TRUE;
  }
  g_string_truncate (output->pending, 0);
  if (!written && output->write_failed != nullptr)
    output->write_failed (output->write_failed_data);
  output->flushing = FALSE;
  if (!written)
    g_propagate_error (error, g_steal_pointer (&local));
  return written;
}

void record_output_flush (RecordOutput *output)
{
  g_autoptr (GError) error = nullptr;
  if (!record_output_flush_quietly (output, &error))
    g_warning ("Could not write event record: %s", error->message);
}
