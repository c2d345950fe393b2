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

/* From now on records go to output (a new reference is taken) in format; for a reopened output file. */
void event_producer_set_output (EventProducer *producer, GOutputStream *output, EventFormat format);

/* From now on records wait, and go out in one write once per iteration of context's loop, before it
 * polls (so that a loop never sleeps with a record unwritten), or when 64 KiB are waiting. Once only;
 * the source goes with the producer. */
void event_producer_attach (EventProducer *producer, GMainContext *context);

/* Writes every waiting record now; event_producer_free and event_producer_set_output do too. */
void event_producer_flush (EventProducer *producer);
/* The same without logging the failure, for a log writer (a log line from there would recurse):
 * FALSE with error when the write failed; the write-failed function is called all the same. */
gboolean event_producer_flush_quietly (EventProducer *producer, GError **error);

/* Writes wait for the output in poll, which cancellable also ends (the producer keeps a reference;
 * NULL: none). Once it is cancelled, what a write could not take is dropped and counted, neither
 * logged nor reported as a failed write. */
void event_producer_set_cancellable (EventProducer *producer, GCancellable *cancellable);
/* Records dropped that way. */
guint64 event_producer_dropped (EventProducer *producer);

/* Called once per failed write (the records in it are lost); the producer has already logged the
 * error. */
typedef void (*EventWriteFailedFunc) (gpointer user_data);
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

G_END_DECLS
