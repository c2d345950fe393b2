/* The producer: declares events from declarations, updates, withdraws and snapshots them, and writes
 * each as one self-contained ONVIF property record to its output and hands it to the sink. */
#include "event_producer.h"

#include "event_store.h"
#include "record_format.h"
#include "record_output.h"

// Keeps the table of declared events and turns each declaration, update, withdrawal or snapshot
// into one record. The public calls find an event by id, change its state through the shared
// store, and end in write_record, which formats into the output's pending text and then calls the
// sink. Keys with a value callback are asked for their value before a declare or snapshot record;
// the callback answers through event_set_value with the request it was given. Events borrow
// layouts, topics and strings from the store, so they must be freed before it.
struct _EventValueRequest {
  EventProducer *producer;
  KeyState *key; /* the declared event's own key: the answer is stored in it */
  gboolean answered;
  gboolean changed; /* the answer differs from the value held */
};

struct _EventProducer {
  RecordOutput output;
  EventFormat format;
  int next_id;
  // The table has no destroy function, because freeing an event needs the store as well; whoever
  // removes an entry must call declared_event_free.
  GHashTable *events; /* GINT_TO_POINTER (id) -> DeclaredEvent *, freed by us */
  EventStore store;
  EventSinkFunc sink;
  gpointer sink_data;
  // Scratch space refilled by each record, so the items a sink sees hold only until the next
  // record is written.
  GArray *items; /* EventItem: the Source items, then the Data items of a record */
  // A clock remembers the text of the last second it formatted. Keeping current times apart from
  // change times stops a replay from replacing that text back and forth.
  EventClock clock;
  EventClock changed_clock; /* for the times of earlier changes, which replays show */
};

namespace {

enum class Record { DECLARE, UPDATE, WITHDRAW, SNAPSHOT };

const char *record_name (Record record)
{
  switch (record) {
  case Record::DECLARE:
    return "declare";
  case Record::UPDATE:
    return "update";
  case Record::WITHDRAW:
    return "withdraw";
  default:
    return "snapshot";
  }
}

// A declaration and a snapshot are both Initialized: either one gives a reader the full state
// without claiming a change.
EventOperation record_operation (Record record)
{
  switch (record) {
  case Record::UPDATE:
    return EVENT_OPERATION_CHANGED;
  case Record::WITHDRAW:
    return EVENT_OPERATION_DELETED;
  default:
    return EVENT_OPERATION_INITIALIZED;
  }
}

/* Asks every value callback of the event for its current value; an unanswered request keeps the
 * last known value. TRUE when an answer changed a value. */
gboolean refresh_values (EventProducer *producer, DeclaredEvent *event)
{
  gboolean changed = FALSE;
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++) {
    KeyState *key = &keys[i];
    if (key->callback == nullptr)
      continue;
    // The request lives on this stack frame and is gone after the callback returns, so an answer
    // has to be given during the call.
    EventValueRequest request = {producer, key, FALSE, FALSE};
    (void) key->callback (&request, key->callback_data);
    changed = changed || request.changed;
  }
  return changed;
}

enum class Destination { OUTPUT_AND_SINK, OUTPUT, SINK };

/* listed: what the record's "keys" lists; the Source and Data items are always all of them.
 * changed: the record carries a change of the event's values, made now. */
void write_record (EventProducer *producer, Record record, DeclaredEvent *event, KeyState *const *listed,
                   guint listed_count, gboolean changed,
                   Destination destination = Destination::OUTPUT_AND_SINK)
{
  char time[EVENT_CLOCK_TEXT_SIZE];
  // One reading of the time serves both the record and changed_us, so a record that carries a
  // change compares equal to now further down and reuses the text already formatted.
  gint64 now = g_get_real_time ();
  event_clock_format (&producer->clock, now, time);
  if (changed)
    event->changed_us = now;

  /* The items one by one only for those that read them: the text form and the sink. */
  GArray *items = producer->items;
  // Emptying the array keeps its memory for the next record. With JSON output and no sink it stays
  // empty, and both item counts in the view are 0.
  g_array_set_size (items, 0);
  guint source_count = 0;
  if ((producer->sink != nullptr && destination != Destination::OUTPUT) ||
      producer->format == EVENT_FORMAT_TEXT) {
    KeyState *keys = keys_of (event);
    // Two passes put all Source items ahead of the Data items, whatever the order of declaration.
    // With one Source key and two Data keys, source_count is 1, the Data items start at first + 1
    // and their count is 3 - 1 = 2. A key marked as both appears in both parts.
    for (int pass = 0; pass < 2; pass++)
      for (guint i = 0; i < event->key_count; i++) {
        const KeyLayout *layout = keys[i].layout;
        if (pass == 0 ? !layout->is_source : !layout->is_data)
          continue;
        EventItem item = item_of (&keys[i]);
        g_array_append_val (items, item);
        source_count += pass == 0;
      }
  }
  /* The time of the last change only for the sink, and formatted only where it is not now. */
  char changed_time[EVENT_CLOCK_TEXT_SIZE];
  const char *changed_text = time;
  if (producer->sink != nullptr && event->changed_us != now) {
    event_clock_format (&producer->changed_clock, event->changed_us, changed_time);
    changed_text = changed_time;
  }
  // Taken only after the last append, since a growing array may move its data.
  const EventItem *first = reinterpret_cast<const EventItem *> (items->data);
  const EventRecord view = {record_name (record),
                            record_operation (record),
                            event->id,
                            event->topic->text,
                            event->topic->names,
                            event->topic->name_spaces,
                            event_is_property (event),
                            time,
                            changed_text,
                            first,
                            source_count,
                            first + source_count,
                            items->len - source_count};

  if (destination != Destination::SINK && producer->output.stream != nullptr) {
    /* Straight after the records already waiting. */
    GString *pending = producer->output.pending;
    // Only a declaration carries the keys' metadata, such as nice names, namespace and tags; later
    // JSON records leave it out.
    if (producer->format == EVENT_FORMAT_JSON)
      json_record (view, event, g_get_monotonic_time (), listed, listed_count, record == Record::DECLARE,
                   pending);
    else
      text_record (view, listed, listed_count, pending);
    // The newline ends the record, and only then is the output told of it, so it is told of whole
    // lines only.
    g_string_append_c (pending, '\n');
    record_output_written (&producer->output);
  }
  // The view and the time texts it points to are on this stack frame; a sink that needs them after
  // it returns must copy them.
  if (destination != Destination::OUTPUT && producer->sink != nullptr)
    producer->sink (&view, producer->sink_data);
}

/* Every key of the event, for the records that list them all. */
void write_whole_record (EventProducer *producer, Record record, DeclaredEvent *event, gboolean changed,
                         Destination destination = Destination::OUTPUT_AND_SINK)
{
  // Up to 32 keys are listed without an allocation; an event with 33 or more uses the heap, which
  // g_autofree releases on return.
  KeyState *stack[32];
  g_autofree KeyState **heap =
      event->key_count > G_N_ELEMENTS (stack) ? g_new (KeyState *, event->key_count) : nullptr;
  KeyState **listed = heap != nullptr ? heap : stack;
  for (guint i = 0; i < event->key_count; i++)
    listed[i] = &keys_of (event)[i];
  write_record (producer, record, event, listed, event->key_count, changed, destination);
}

DeclaredEvent *producer_lookup (EventProducer *producer, int id)
{
  return static_cast<DeclaredEvent *> (g_hash_table_lookup (producer->events, GINT_TO_POINTER (id)));
}

// Asks the callbacks first and then writes one record per event, so a value that a callback has
// just changed also moves that event's time of last change.
void snapshot (EventProducer *producer, Destination destination)
{
  guint count = 0;
  // The ids are copied out because the table may change during the loop, which an iterator over it
  // would not survive. Events declared meanwhile are not in the copy. Ids only grow, so sorting
  // them gives the order of declaration.
  g_autofree gpointer *ids = g_hash_table_get_keys_as_array (producer->events, &count);
  qsort (ids, count, sizeof (gpointer), event_compare_int_pointers);
  for (guint i = 0; i < count; i++) {
    /* A value callback may withdraw events while the snapshot runs. */
    DeclaredEvent *event = producer_lookup (producer, GPOINTER_TO_INT (ids[i]));
    if (event == nullptr)
      continue;
    gboolean changed = refresh_values (producer, event);
    write_whole_record (producer, Record::SNAPSHOT, event, changed, destination);
  }
}

/* A reader of the output that missed records learns the state anew; the sink missed nothing. */
void resync_output (gpointer data) { snapshot (static_cast<EventProducer *> (data), Destination::OUTPUT); }

} // namespace

// For qsort: a and b point at array elements, and each element is itself an id packed into a
// pointer. Comparing instead of subtracting cannot overflow; 3 against 7 gives 0 - 1 = -1.
int event_compare_int_pointers (gconstpointer a, gconstpointer b)
{
  int left = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (a));
  int right = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (b));
  return (left > right) - (left < right);
}

// The zeroed block leaves both clocks invalid and the sink unset. Ids start at 1, which keeps 0
// free as the failure result of event_producer_declare.
EventProducer *event_producer_new (GOutputStream *output, EventFormat format)
{
  g_return_val_if_fail (output == nullptr || G_IS_OUTPUT_STREAM (output), nullptr);
  EventProducer *producer = g_new0 (EventProducer, 1);
  record_output_init (&producer->output, output);
  producer->format = format;
  producer->next_id = 1;
  producer->items = g_array_new (FALSE, FALSE, sizeof (EventItem));
  producer->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  event_store_init (&producer->store);
  return producer;
}

void event_producer_free (EventProducer *producer)
{
  if (producer == nullptr)
    return;
  record_output_clear (&producer->output);
  GHashTableIter iter;
  gpointer event;
  g_hash_table_iter_init (&iter, producer->events);
  while (g_hash_table_iter_next (&iter, nullptr, &event)) {
    // Stealing through the iterator takes the entry out without ending the iteration, so the table
    // never keeps a pointer to a freed event.
    g_hash_table_iter_steal (&iter);
    declared_event_free (&producer->store, static_cast<DeclaredEvent *> (event));
  }
  g_clear_pointer (&producer->events, g_hash_table_unref);
  // Comes after the loop because freeing an event gives its strings, layouts and topic back to the
  // store.
  event_store_clear (&producer->store);
  g_array_unref (producer->items);
  g_free (producer);
}

// Stream and format change together, so that later records match their reader. No snapshot is
// written here; event_producer_reopen does that as well.
void event_producer_set_output (EventProducer *producer, GOutputStream *output, EventFormat format)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (output == nullptr || G_IS_OUTPUT_STREAM (output));
  record_output_set_stream (&producer->output, output);
  producer->format = format;
}

// Moves to a new output only if it proves able to take the state: the switch is made, a snapshot
// is written to it as a trial, and a failed trial brings back the old stream and format. The sink
// sees none of this.
gboolean event_producer_reopen (EventProducer *producer, GOutputStream *output, EventFormat format,
                                GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  g_return_val_if_fail (output == nullptr || G_IS_OUTPUT_STREAM (output), FALSE);
  // The extra reference keeps the old stream alive while another one is set, so that it can still
  // be put back.
  g_autoptr (GOutputStream) previous =
      producer->output.stream != nullptr ? G_OUTPUT_STREAM (g_object_ref (producer->output.stream)) : nullptr;
  const EventFormat previous_format = producer->format;
  event_producer_set_output (producer, output, format);
  // The trial has to begin before the snapshot, so that the snapshot's writes are what it judges.
  record_output_begin_trial (&producer->output);
  snapshot (producer, Destination::OUTPUT);
  if (record_output_end_trial (&producer->output, error))
    return TRUE;
  event_producer_set_output (producer, previous, previous_format);
  return FALSE;
}

// May be called only while no flush source is set; a second call is refused. The output gets
// resync_output, with which it can ask for a fresh snapshot.
void event_producer_attach (EventProducer *producer, GMainContext *context)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (producer->output.flush_source == nullptr);
  record_output_attach (&producer->output, context, resync_output, producer);
}

void event_producer_set_queue_limit (EventProducer *producer, gsize bytes)
{
  g_return_if_fail (producer != nullptr);
  record_output_set_limit (&producer->output, bytes);
}

gboolean event_producer_flush_quietly (EventProducer *producer, GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  return record_output_flush_before_log (&producer->output, error);
}

void event_producer_flush (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  record_output_flush (&producer->output);
}

void event_producer_set_cancellable (EventProducer *producer, GCancellable *cancellable)
{
  g_return_if_fail (producer != nullptr);
  record_output_set_cancellable (&producer->output, cancellable);
}

void event_producer_begin_stop (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  record_output_begin_stop (&producer->output);
}

EventOutputEnd event_producer_finish (EventProducer *producer, guint64 *dropped)
{
  g_return_val_if_fail (producer != nullptr && dropped != nullptr, EVENT_OUTPUT_WRITTEN);
  return record_output_finish (&producer->output, dropped);
}

void event_producer_set_write_failed_func (EventProducer *producer, EventWriteFailedFunc func,
                                           gpointer user_data)
{
  g_return_if_fail (producer != nullptr);
  producer->output.write_failed = func;
  producer->output.write_failed_data = user_data;
}

// Replaces the previous sink, and NULL turns delivery off. A new sink hears nothing of events
// already declared until a replay or snapshot is asked for.
void event_producer_set_sink (EventProducer *producer, EventSinkFunc func, gpointer user_data)
{
  g_return_if_fail (producer != nullptr);
  producer->sink = func;
  producer->sink_data = user_data;
}

// Returns the new id, or 0 when refused. The declaration is not freed here.
int event_producer_declare (EventProducer *producer, EventDeclaration *declaration)
{
  g_return_val_if_fail (producer != nullptr, 0);
  g_return_val_if_fail (declaration != nullptr, 0);
  // Checked before the increment below, which therefore cannot overflow; the highest id given out
  // is G_MAXINT - 1. Ids are not reused after a withdrawal.
  if (producer->next_id == G_MAXINT) {
    g_warning ("Event ids exhausted; declaration refused");
    return 0;
  }

  DeclaredEvent *event = declared_event_new (&producer->store, producer->next_id++, declaration->keys);
  // Inserted before the callbacks run, so a callback that looks the event up by its id already
  // finds it.
  g_hash_table_insert (producer->events, GINT_TO_POINTER (event->id), event);
  (void) refresh_values (producer, event);
  // Counts as a change even if no callback answered, which gives the event its first time of
  // change.
  write_whole_record (producer, Record::DECLARE, event, TRUE);
  return event->id;
}

// Takes an answer only for the key that was asked about; another name or a NULL value returns
// FALSE and leaves the held value alone. For a string key value is the text itself, otherwise it
// points to a gint32.
gboolean event_set_value (EventValueRequest *request, const char *key, gconstpointer value)
{
  g_return_val_if_fail (request != nullptr, FALSE);
  if (value == nullptr || g_strcmp0 (key, request->key->layout->name) != 0)
    return FALSE;
  // The store call stands first so that it runs for every answer. If 0 is held and the callback
  // answers 1 twice, the second call reports no change, but the earlier TRUE is kept.
  request->changed = state_store_value (&request->producer->store, request->key, value) || request->changed;
  request->answered = TRUE;
  return TRUE;
}

gboolean event_producer_is_declared (EventProducer *producer, int id)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  return producer_lookup (producer, id) != nullptr;
}

guint event_producer_count (EventProducer *producer)
{
  g_return_val_if_fail (producer != nullptr, 0);
  return g_hash_table_size (producer->events);
}

// The list alternates key name and value pointer. It is checked completely before anything is
// stored, so a bad pair at the end leaves the event as it was and writes no record.
gboolean event_producer_update (EventProducer *producer, int id, GList *values, GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No event declared with id %d", id);
    return FALSE;
  }

  // Stepping two nodes on is possible because the body has returned already if the second node of
  // the pair is missing.
  for (GList *item = values; item != nullptr; item = item->next->next) {
    const char *name = static_cast<const char *> (item->data);
    if (item->next == nullptr || item->next->data == nullptr) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Key %s of event %d has no value",
                   name != nullptr ? name : "(null)", id);
      return FALSE;
    }
    if (name == nullptr || event_key (event, name) == nullptr) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Event %d has no key %s", id,
                   name != nullptr ? name : "(null)");
      return FALSE;
    }
  }

  /* Each key listed once, in the order first given; an event has a handful of keys. */
  KeyState *stack[32];
  g_autofree KeyState **heap =
      event->key_count > G_N_ELEMENTS (stack) ? g_new (KeyState *, event->key_count) : nullptr;
  // Holds at most key_count entries, since a key given twice is entered once.
  KeyState **updated = heap != nullptr ? heap : stack;
  guint updated_count = 0;
  gboolean topic_changed = FALSE;
  gboolean changed = FALSE;
  for (GList *item = values; item != nullptr; item = item->next->next) {
    KeyState *key = event_key (event, static_cast<const char *> (item->data));
    // Stored first, so an earlier change cannot short-circuit the call. When a key is given twice,
    // the last value stays.
    changed = state_store_value (&producer->store, key, item->next->data) || changed;
    topic_changed = topic_changed || key->layout->is_topic;
    guint i = 0;
    while (i < updated_count && updated[i] != key)
      i++;
    if (i == updated_count)
      updated[updated_count++] = key;
  }
  /* The plugins here never update a topic level, but the contract lets them: the topic follows. */
  if (topic_changed)
    make_topic (&producer->store, event);
  // Written after the topic is rebuilt, so the record shows the new one. An update that changes
  // nothing still gives a record, but leaves the time of last change alone.
  write_record (producer, Record::UPDATE, event, updated, updated_count, changed);
  return TRUE;
}

gboolean event_producer_withdraw (EventProducer *producer, int id)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr)
    return FALSE;
  // The record reads the event, so it is written before the event is removed and freed. Callbacks
  // are not asked: the record shows the last known values and keeps the time of their last change.
  write_whole_record (producer, Record::WITHDRAW, event, FALSE);
  (void) g_hash_table_steal (producer->events, GINT_TO_POINTER (id));
  declared_event_free (&producer->store, event);
  return TRUE;
}

void event_producer_snapshot (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  snapshot (producer, Destination::OUTPUT_AND_SINK);
}

// Without a sink nothing runs, not even the value callbacks.
void event_producer_replay_to_sink (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  if (producer->sink != nullptr)
    snapshot (producer, Destination::SINK);
}

gboolean event_producer_replay_event_to_sink (EventProducer *producer, int id)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr)
    return FALSE;
  if (producer->sink != nullptr) {
    gboolean changed = refresh_values (producer, event);
    write_whole_record (producer, Record::SNAPSHOT, event, changed, Destination::SINK);
  }
  // TRUE says that the event is declared, not that a sink received it.
  return TRUE;
}
