/* The writer of an attached output: a thread of its own that writes, in order, the records that the
 * loop's thread hands it, from a queue bounded in bytes. Only this thread waits for an output, in
 * poll; it gives an output up when it fails, when told to, or when it takes nothing for
 * EVENT_OUTPUT_STALL_MS while the stop (or a newer output queued behind it) waits. */
#pragma once

#include "event_producer.h"

struct RecordWriter;

/* Why an output was given up. */
enum class OutputFault { NONE, STALLED, CANCELLED, FAILED };

/* What the loop's thread has to act on, taken by record_writer_take_news. */
struct WriterNews {
  bool resync;            /* the output has caught up after records were dropped for the bound */
  guint64 dropped_behind; /* those records */
  OutputFault fault;      /* an output given up since the last news */
  guint64 fault_dropped;  /* the records that waited for it */
  GError *error;          /* OutputFault::FAILED: why; the taker frees it */
  bool at_stop;           /* the fault came while the stop waits: the stop tells it */
};

enum class Admit {
  BOUNDED, /* dropped when it does not fit in the bound (waits for room at the stop) */
  WHOLE,   /* taken past the bound: a snapshot that re-syncs a reader */
};

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

/* Starts the thread; context is woken whenever there is news. */
RecordWriter *record_writer_new (GMainContext *context, gsize limit);
/* Waits as record_writer_finish does, then ends the thread. */
void record_writer_free (RecordWriter *writer);

void record_writer_set_limit (RecordWriter *writer, gsize limit);

/* Hands the records in bytes (whole lines) over for stream, and empties bytes. Never waits, but at
 * the stop for room in the queue. Records that are dropped instead are counted. */
void record_writer_push (RecordWriter *writer, GOutputStream *stream, GString *bytes, Admit admit);

/* Whether there is news, from any thread. */
bool record_writer_has_news (RecordWriter *writer);
/* The news; at the stop, records dropped for the bound call for a re-sync even while the output
 * has not caught up. */
WriterNews record_writer_take_news (RecordWriter *writer, bool at_stop);

/* From now on records wait for room instead of being dropped, and an output that takes nothing for
 * EVENT_OUTPUT_STALL_MS (counted from now or from its last progress) is given up. */
void record_writer_begin_stop (RecordWriter *writer);
/* Waits until everything handed over is written or dropped; the stop's outcome: why the output was
 * given up at the stop, if it was, and the records dropped since record_writer_begin_stop. */
OutputFault record_writer_finish (RecordWriter *writer, guint64 *dropped);

/* Waits until what was handed over is written, for at most most_us, and not at all while the
 * thread waits for the output to take more. */
void record_writer_wait_taken (RecordWriter *writer, gint64 most_us);

/* Gives the output up now: what waits and what comes is dropped; from any thread. */
void record_writer_cancel (RecordWriter *writer);

/* Every record dropped so far, for whatever reason. */
guint64 record_writer_dropped (RecordWriter *writer);

/* Writes what stream takes of data at once, without waiting: the count written (0 when it would
 * wait), or -1 with error when the write failed. On the caller's thread, for a stream that nothing
 * else writes just now. */
gssize record_writer_write_now (GOutputStream *stream, const char *data, gsize length, GError **error);

#pragma GCC visibility pop
