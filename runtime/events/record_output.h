/* Where a producer's records go: the output stream and the records waiting for it, written at once
 * or, attached to a main context, in one write per iteration of its loop. */
#pragma once

#include "event_producer.h"

/* What an attached output keeps before it writes without waiting for the loop: a snapshot of many
 * events, or a long run of signals in one iteration, goes out in pieces of this size. */
constexpr gsize kPendingLimit = 64 * 1024;

struct RecordOutput {
  GOutputStream *stream; /* NULL: records reach the sink only */
  GString *pending;      /* records not written yet */
  GSource *flush_source; /* while attached to a main context */
  gboolean flushing;
  GCancellable *cancellable; /* ends a write that waits for the stream */
  guint64 dropped;           /* records lost to it */
  EventWriteFailedFunc write_failed;
  gpointer write_failed_data;
};

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

/* Takes a reference on stream (NULL: none). */
void record_output_init (RecordOutput *output, GOutputStream *stream);
/* Writes what waits, then drops the stream, the source and the cancellable. */
void record_output_clear (RecordOutput *output);

/* Writes what waits, then takes stream (a new reference) instead. */
void record_output_set_stream (RecordOutput *output, GOutputStream *stream);

/* One write per iteration of context's loop, before it polls; once only. */
void record_output_attach (RecordOutput *output, GMainContext *context);

gboolean record_output_flush_quietly (RecordOutput *output, GError **error);
/* The same, the failure logged. */
void record_output_flush (RecordOutput *output);

/* The line just appended to pending goes out now unless the loop will take it. */
inline void record_output_written (RecordOutput *output)
{
  if (output->flush_source == nullptr || output->pending->len >= kPendingLimit)
    record_output_flush (output);
}

#pragma GCC visibility pop
