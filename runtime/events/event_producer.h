/* The event library's runtime side: producers that write declared events, updates and withdrawals
 * as records, for the host plugin library and the runner (the plugin sees host/event_declaration.h). */
#pragma once

#include <gio/gio.h>

#include "event_declaration.h"

G_BEGIN_DECLS

/* The wall clock as records show it, with the date and time of day formatted once a second. */
#define EVENT_CLOCK_TEXT_SIZE 40
typedef struct {
  gboolean valid;
  gint64 second;   /* the second that prefix shows */
  char prefix[32]; /* "YYYY-MM-DDTHH:MM:SS" */
} EventClock;

/* Writes "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" in UTC for real_time_us (microseconds since the epoch, not
 * before it) into text; clock starts zero-filled and keeps the formatted second. */
void event_clock_format (EventClock *clock, gint64 real_time_us, char text[EVENT_CLOCK_TEXT_SIZE]);

/* Orders an array of pointers that hold ints, for qsort. */
int event_compare_int_pointers (gconstpointer a, gconstpointer b);

typedef enum {
  EVENT_FORMAT_JSON, /* one JSON object per line */
  EVENT_FORMAT_TEXT, /* one readable line per record */
} EventFormat;

/* Parses "json" or "text". */
gboolean event_format_parse (const char *text, EventFormat *format);

/* The producer takes a reference on output and writes every record to it, flushed per record until
 * it is attached to a main context; without an output (NULL) records reach the sink only. */
EventProducer *event_producer_new (GOutputStream *output, EventFormat format);
/* Drops every declaration without writing anything; NULL is accepted. */
void event_producer_free (EventProducer *producer);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (EventProducer, event_producer_free)

/* From now on records go to output (a new reference is taken) in format; what waits goes to the
 * previous one. */
void event_producer_set_output (EventProducer *producer, GOutputStream *output, EventFormat format);
/* The same, beginning with a snapshot of every declared event to output alone, whose first write is
 * made at once, without waiting for a reader: FALSE with error, and the previous output and format
 * kept, when output refuses it. */
gboolean event_producer_reopen (EventProducer *producer, GOutputStream *output, EventFormat format,
                                GError **error);

/* What the records waiting for an attached output may hold by default, in bytes: some ten thousand
 * records (a snapshot of a few thousand events, seconds of a flood of changes, hours of ordinary
 * ones). */
#define EVENT_OUTPUT_QUEUE_LIMIT (4 * 1024 * 1024)
/* An output that takes nothing for this long while the stop, or a newer output, waits for it is
 * given up. */
#define EVENT_OUTPUT_STALL_MS 500

/* From now on records are written by a thread of the producer's own, so that nothing on context's
 * loop waits for the output: the records of one iteration are handed to it together, before the
 * loop polls, or whenever 64 KiB are waiting, and it writes them in order. Records that would make
 * what waits for the output hold more than the queue's limit are dropped, and once the output has
 * taken everything before them it gets a snapshot of every declared event first, with one warning
 * that says how many were dropped. A failed write gives the output up, and is told on context's
 * loop (the write-failed function). Once only; the thread and the source go with the producer,
 * which writes what waits first (under the stop's rule). */
void event_producer_attach (EventProducer *producer, GMainContext *context);
/* The queue's limit in bytes (EVENT_OUTPUT_QUEUE_LIMIT unless set). */
void event_producer_set_queue_limit (EventProducer *producer, gsize bytes);

/* Writes every waiting record now, or hands it to the writer when attached (which never waits);
 * event_producer_free and event_producer_set_output do too. */
void event_producer_flush (EventProducer *producer);
/* The same for a log writer, before its line: no failure logged (a log line from there would
 * recurse), FALSE with error when the write failed, the write-failed function called all the same.
 * Attached, it waits for the writer to write them, up to 20 ms, while the output takes them at
 * once: the records before a log line then reach the output before it, and an output that is full
 * or stalled is not waited for. */
gboolean event_producer_flush_quietly (EventProducer *producer, GError **error);

/* Once cancellable is cancelled (the producer keeps a reference; NULL: none), what the output has
 * not taken, and every later record, is dropped and counted, not reported as a failed write;
 * unattached, it also ends a write that waits for the output in poll. */
void event_producer_set_cancellable (EventProducer *producer, GCancellable *cancellable);

/* The stop of an attached producer: from now on a record waits for room in the queue instead of
 * being dropped, and an output that takes nothing for EVENT_OUTPUT_STALL_MS (counted from now or
 * from the last time it took something) is given up; records dropped for the limit before are
 * followed by a snapshot now. Nothing for an unattached one. */
void event_producer_begin_stop (EventProducer *producer);

typedef enum {
  EVENT_OUTPUT_WRITTEN,   /* every record reached the output */
  EVENT_OUTPUT_STALLED,   /* it took nothing for EVENT_OUTPUT_STALL_MS at the stop */
  EVENT_OUTPUT_CANCELLED, /* the cancellable gave it up */
  EVENT_OUTPUT_FAILED,    /* a write failed, and was told */
} EventOutputEnd;

/* Writes every waiting record and waits until the output has taken them, under the stop's rule
 * (event_producer_begin_stop, which it begins unless done); how that ended, and in *dropped the
 * records lost since the stop began (unattached: to the cancellable). */
EventOutputEnd event_producer_finish (EventProducer *producer, guint64 *dropped);

/* Called instead of a warning once per failed write, unattached, and once per output that a failed
 * write gave up, attached, on the loop's thread: the records in it, and those that come for that
 * output later, are lost. */
typedef void (*EventWriteFailedFunc) (const GError *error, gpointer user_data);
void event_producer_set_write_failed_func (EventProducer *producer, EventWriteFailedFunc func,
                                           gpointer user_data);

gboolean event_producer_is_declared (EventProducer *producer, int id);
guint event_producer_count (EventProducer *producer);

/* values alternates key (const char *) and value address, read in the key's declared type during
 * the call. Every key is checked before anything is stored or written: one "update" record or none. */
gboolean event_producer_update (EventProducer *producer, int id, GList *values, GError **error);

/* Writes a "withdraw" record and forgets the event with its value callbacks; FALSE if the id is not
 * declared. */
gboolean event_producer_withdraw (EventProducer *producer, int id);

/* Writes one "snapshot" record per declared event, in id order, asking value callbacks now. */
void event_producer_snapshot (EventProducer *producer);

/* Every declared event is an ONVIF property: its declaration and snapshots are "Initialized", its
 * updates "Changed", its withdrawal "Deleted". */
typedef enum {
  EVENT_OPERATION_INITIALIZED,
  EVENT_OPERATION_CHANGED,
  EVENT_OPERATION_DELETED,
} EventOperation;

const char *event_operation_name (EventOperation operation);

/* Appends text to out as a JSON string, quoted: any text gives valid JSON on one line (control
 * characters escaped, bytes that are not UTF-8 as U+FFFD). */
void event_json_append_string (GString *out, const char *text);

/* One key of a record with its current value. */
typedef struct {
  const char *name;
  int type; /* EVENT_VALUE_INT, EVENT_VALUE_BOOL or EVENT_VALUE_STRING */
  gboolean has_value;
  int number;                  /* EVENT_VALUE_INT, EVENT_VALUE_BOOL (0 or 1) */
  const char *text;            /* EVENT_VALUE_STRING; NULL without a value */
  const char *value_nice_name; /* the declared name of the current value, or NULL */
  gboolean fixed;              /* given at declaration and answered by no value callback */
} EventItem;

/* A record as a sink sees it; everything in it is borrowed for the duration of the sink call. */
typedef struct {
  const char *record; /* "declare", "update", "withdraw" or "snapshot" */
  EventOperation operation;
  int id;
  const char *topic;                    /* "ns:Level/ns:Level", as the records show it */
  const char *const *topic_names;       /* the topic's levels without namespaces, NULL-terminated */
  const char *const *topic_name_spaces; /* each level's namespace or NULL, as many as topic_names */
  gboolean property;   /* a key has a value callback: the event is a state, else a notice of what happened */
  const char *time;    /* of the record: UTC, ISO 8601 with microseconds */
  const char *changed; /* the same for the last change of the event's values: its declaration, an update
                        * that changed a value, or a value callback's answer that differed */
  const EventItem *source; /* the keys tagged "onvif-source", in declaration order */
  guint source_count;
  const EventItem *data; /* the keys tagged "onvif-data", in declaration order */
  guint data_count;
} EventRecord;

typedef void (*EventSinkFunc) (const EventRecord *record, gpointer user_data);

/* Hands every later record to func as well, after it is written to the output. */
void event_producer_set_sink (EventProducer *producer, EventSinkFunc func, gpointer user_data);

/* Hands the sink one "snapshot" record per declared event, in id order, asking value callbacks now;
 * nothing is written to the output. */
void event_producer_replay_to_sink (EventProducer *producer);

/* The same for the declared event id alone; FALSE when no such event is declared. */
gboolean event_producer_replay_event_to_sink (EventProducer *producer, int id);

G_END_DECLS
