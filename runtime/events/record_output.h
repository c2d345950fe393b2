/* Where a producer's records go: the output stream and the records waiting for it, written at once
 * or, attached to a main context, handed once per iteration of its loop to a writer thread of
 * their own (record_writer.h). */
#pragma once

#include "event_producer.h"
#include "record_writer.h"

/* What an output keeps before it hands over without waiting for the loop: a snapshot of many
 * events, or a long run of signals in one iteration, goes in pieces of this size. */
constexpr gsize kPendingLimit = 64 * 1024;

/* How long a log line may wait for the records before it to be written, while the output takes
 * them at once. */
constexpr gint64 kLogWaitUs = 20 * 1000;

/* Writes a snapshot of every declared event to the output alone: a reader's re-sync. */
typedef void (*RecordResyncFunc) (gpointer data);

struct RecordOutput {
  GOutputStream *stream; /* NULL: records reach the sink only */
  GString *pending;      /* records not handed over or written yet */
  GSource *flush_source; /* while attached to a main context */
  RecordWriter *writer;  /* while attached */
  gsize limit;
  Admit admission; /* WHOLE while a snapshot re-syncs a reader */
  gboolean flushing;
  GCancellable *cancellable; /* ends a write that waits for the stream */
  gulong cancelled_handler;
  guint64 dropped; /* unattached: records lost to the cancellable */
  /* A reopened output: its first write made at once, and what it said. */
  gboolean trying;
  gboolean tried;
  GError *trial_error;
  EventWriteFailedFunc write_failed;
  gpointer write_failed_data;
  RecordResyncFunc resync;
  gpointer resync_data;
};

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

/* Takes a reference on stream (NULL: none). */
void record_output_init (RecordOutput *output, GOutputStream *stream);
/* Writes what waits (attached: under the stop's rule), then drops the stream, the writer and the
 * source; tells nobody of a failure. */
void record_output_clear (RecordOutput *output);

/* Hands over or writes what waits, then takes stream (a new reference) instead. */
void record_output_set_stream (RecordOutput *output, GOutputStream *stream);

/* From now on what the current stream gets is a trial: its first write is made at once, without
 * waiting for the output, and a failure is kept for record_output_end_trial instead of told; the
 * records go past the queue's bound. */
void record_output_begin_trial (RecordOutput *output);
/* FALSE with the trial's error when the stream refused its first write. */
gboolean record_output_end_trial (RecordOutput *output, GError **error);

/* A writer thread and one hand-over per iteration of context's loop, before it polls; once only. */
void record_output_attach (RecordOutput *output, GMainContext *context, RecordResyncFunc resync,
                           gpointer data);

void record_output_set_limit (RecordOutput *output, gsize limit);
void record_output_set_cancellable (RecordOutput *output, GCancellable *cancellable);

/* Attached: hands what waits to the writer (never fails). Else writes it: FALSE with error when the
 * write failed, which the write-failed function is told of all the same; it logs nothing. */
gboolean record_output_flush_quietly (RecordOutput *output, GError **error);
/* The same, a failure logged when there is no write-failed function. */
void record_output_flush (RecordOutput *output);
/* record_output_flush_quietly before a log line: attached, it also waits for the writer, up to
 * kLogWaitUs, unless the writer waits for the output. */
gboolean record_output_flush_before_log (RecordOutput *output, GError **error);

/* event_producer_begin_stop and event_producer_finish. */
void record_output_begin_stop (RecordOutput *output);
EventOutputEnd record_output_finish (RecordOutput *output, guint64 *dropped);

/* The line just appended to pending goes out now unless the loop will take it. */
inline void record_output_written (RecordOutput *output)
{
  if (output->flush_source == nullptr || output->pending->len >= kPendingLimit)
    record_output_flush (output);
}

#pragma GCC visibility pop
