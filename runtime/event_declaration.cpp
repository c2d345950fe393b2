/* The event library: keeps declarations and writes each declaration, update, withdrawal and
 * snapshot as one record, JSON or text, flushed per record. */
#include "event_producer.h"

#include <json-glib/json-glib.h>

#include <cstring>

namespace {

struct Key {
  char *name;
  int type;
  gboolean has_value;
  int number; /* EVENT_VALUE_INT, EVENT_VALUE_BOOL (0 or 1) */
  char *text; /* EVENT_VALUE_STRING */
  char *key_nice_name;
  char *value_nice_name;
  char *name_space;
  GPtrArray *tags;
  EventValueCallback callback;
  gpointer callback_data;
};

struct DeclaredEvent {
  int id;
  GPtrArray *keys; /* Key *, in declaration order */
  char *topic;     /* from the topic keys; made again when an update changes one */
};

gboolean type_is_known (int type)
{
  return type == EVENT_VALUE_INT || type == EVENT_VALUE_BOOL || type == EVENT_VALUE_STRING;
}

const char *type_name (int type)
{
  switch (type) {
  case EVENT_VALUE_INT:
    return "int";
  case EVENT_VALUE_BOOL:
    return "bool";
  default:
    return "string";
  }
}

Key *key_new (const char *name, int type)
{
  Key *key = g_new0 (Key, 1);
  key->name = g_strdup (name);
  key->type = type;
  key->tags = g_ptr_array_new_with_free_func (g_free);
  return key;
}

void key_free (gpointer data)
{
  Key *key = static_cast<Key *> (data);
  g_free (key->name);
  g_free (key->text);
  g_free (key->key_nice_name);
  g_free (key->value_nice_name);
  g_free (key->name_space);
  g_ptr_array_unref (key->tags);
  g_free (key);
}

Key *key_copy (const Key *source)
{
  Key *key = key_new (source->name, source->type);
  key->has_value = source->has_value;
  key->number = source->number;
  key->text = g_strdup (source->text);
  key->key_nice_name = g_strdup (source->key_nice_name);
  key->value_nice_name = g_strdup (source->value_nice_name);
  key->name_space = g_strdup (source->name_space);
  for (guint i = 0; i < source->tags->len; i++)
    g_ptr_array_add (key->tags, g_strdup (static_cast<const char *> (source->tags->pdata[i])));
  key->callback = source->callback;
  key->callback_data = source->callback_data;
  return key;
}

/* Reads the value behind address in the key's type. */
void key_store_value (Key *key, gconstpointer address)
{
  if (key->type == EVENT_VALUE_STRING) {
    g_free (key->text);
    key->text = g_strdup (static_cast<const char *> (address));
  } else if (key->type == EVENT_VALUE_BOOL)
    key->number = *static_cast<const gint32 *> (address) != 0;
  else
    key->number = *static_cast<const gint32 *> (address);
  key->has_value = TRUE;
}

Key *keys_find (GPtrArray *keys, const char *name)
{
  for (guint i = 0; i < keys->len; i++) {
    Key *key = static_cast<Key *> (keys->pdata[i]);
    if (g_strcmp0 (key->name, name) == 0)
      return key;
  }
  return nullptr;
}

/* "topic0", "topic1", ...: the levels of the event's topic, not keys of its payload. */
gboolean key_is_topic (const Key *key)
{
  const char *digits;
  if (!g_str_has_prefix (key->name, "topic"))
    return FALSE;
  digits = key->name + strlen ("topic");
  if (*digits == '\0')
    return FALSE;
  for (; *digits != '\0'; digits++)
    if (!g_ascii_isdigit (*digits))
      return FALSE;
  return TRUE;
}

void declared_event_free (gpointer data)
{
  DeclaredEvent *event = static_cast<DeclaredEvent *> (data);
  g_ptr_array_unref (event->keys);
  g_free (event->topic);
  g_free (event);
}

} // namespace

struct _EventDeclaration {
  int flags;
  GPtrArray *keys; /* Key * */
};

struct _EventValueRequest {
  Key *key; /* the declared event's own key: the answer is stored in it */
  gboolean answered;
};

struct _EventProducer {
  GOutputStream *output;
  EventFormat format;
  int next_id;
  GHashTable *events; /* GINT_TO_POINTER (id) -> DeclaredEvent * */
  EventWriteFailedFunc write_failed;
  gpointer write_failed_data;
  JsonGenerator *generator; /* reused for every JSON record */
  GString *line;            /* the record being written */
  gint64 time_second;       /* the second that time_prefix shows, or -1 */
  char time_prefix[32];     /* "YYYY-MM-DDTHH:MM:SS" */
};

/* ---- declarations ---- */

EventDeclaration *event_declaration_new (int flags)
{
  EventDeclaration *declaration = g_new0 (EventDeclaration, 1);
  declaration->flags = flags;
  declaration->keys = g_ptr_array_new_with_free_func (key_free);
  return declaration;
}

void event_declaration_free (EventDeclaration *declaration)
{
  if (declaration == nullptr)
    return;
  g_ptr_array_unref (declaration->keys);
  g_free (declaration);
}

static Key *declaration_add (EventDeclaration *declaration, const char *key, int type)
{
  g_return_val_if_fail (declaration != nullptr, nullptr);
  g_return_val_if_fail (key != nullptr, nullptr);
  if (!type_is_known (type)) {
    g_warning ("Event key %s has an unknown value type %d; key ignored", key, type);
    return nullptr;
  }
  if (keys_find (declaration->keys, key) != nullptr) {
    g_warning ("Event key %s declared twice; second one ignored", key);
    return nullptr;
  }
  Key *added = key_new (key, type);
  g_ptr_array_add (declaration->keys, added);
  return added;
}

static Key *declaration_key (EventDeclaration *declaration, const char *key)
{
  g_return_val_if_fail (declaration != nullptr, nullptr);
  Key *found = keys_find (declaration->keys, key);
  if (found == nullptr)
    g_warning ("Event declaration has no key %s", key != nullptr ? key : "(null)");
  return found;
}

void event_declaration_add_key_value (EventDeclaration *declaration, const char *key, gconstpointer value,
                                      int type)
{
  g_return_if_fail (value != nullptr);
  Key *added = declaration_add (declaration, key, type);
  if (added != nullptr)
    key_store_value (added, value);
}

void event_declaration_add_key (EventDeclaration *declaration, const char *key, int type)
{
  (void) declaration_add (declaration, key, type);
}

void event_declaration_set_nice_names (EventDeclaration *declaration, const char *key,
                                       const char *key_nice_name, const char *value_nice_name)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  g_free (found->key_nice_name);
  found->key_nice_name = g_strdup (key_nice_name);
  g_free (found->value_nice_name);
  found->value_nice_name = g_strdup (value_nice_name);
}

void event_declaration_set_name_space (EventDeclaration *declaration, const char *key, const char *name_space)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  g_free (found->name_space);
  found->name_space = g_strdup (name_space);
}

void event_declaration_add_key_tag (EventDeclaration *declaration, const char *key, const char *tag)
{
  g_return_if_fail (tag != nullptr);
  Key *found = declaration_key (declaration, key);
  if (found != nullptr)
    g_ptr_array_add (found->tags, g_strdup (tag));
}

void event_declaration_set_property (EventDeclaration *declaration, const char *key,
                                     EventValueCallback callback, gpointer user_data)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  found->callback = callback;
  found->callback_data = user_data;
}

gboolean event_set_value (EventValueRequest *request, const char *key, gconstpointer value)
{
  g_return_val_if_fail (request != nullptr, FALSE);
  if (value == nullptr || g_strcmp0 (key, request->key->name) != 0)
    return FALSE;
  key_store_value (request->key, value);
  request->answered = TRUE;
  return TRUE;
}

/* ---- records ---- */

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

/* Asks every value callback of the event for its current value; an unanswered request keeps the
 * last known value. */
void refresh_values (DeclaredEvent *event)
{
  for (guint i = 0; i < event->keys->len; i++) {
    Key *key = static_cast<Key *> (event->keys->pdata[i]);
    if (key->callback == nullptr)
      continue;
    EventValueRequest request = {key, FALSE};
    (void) key->callback (&request, key->callback_data);
  }
}

char *topic_text (GPtrArray *keys)
{
  g_autoptr (GString) topic = g_string_new (nullptr);
  for (guint level = 0;; level++) {
    g_autofree char *name = g_strdup_printf ("topic%u", level);
    const Key *key = keys_find (keys, name);
    if (key == nullptr)
      break;
    if (level > 0)
      g_string_append_c (topic, '/');
    if (key->name_space != nullptr)
      g_string_append_printf (topic, "%s:", key->name_space);
    if (key->type == EVENT_VALUE_STRING && key->text != nullptr)
      g_string_append (topic, key->text);
  }
  return g_string_free (static_cast<GString *> (g_steal_pointer (&topic)), FALSE);
}

void json_set_value (JsonObject *object, const Key *key)
{
  if (!key->has_value)
    json_object_set_null_member (object, "value");
  else if (key->type == EVENT_VALUE_STRING)
    json_object_set_string_member (object, "value", key->text);
  else if (key->type == EVENT_VALUE_BOOL)
    json_object_set_boolean_member (object, "value", key->number != 0);
  else
    json_object_set_int_member (object, "value", key->number);
}

void json_set_optional_string (JsonObject *object, const char *member, const char *text)
{
  if (text != nullptr)
    json_object_set_string_member (object, member, text);
}

JsonObject *json_key (const Key *key, gboolean with_metadata)
{
  JsonObject *object = json_object_new ();
  json_object_set_string_member (object, "type", type_name (key->type));
  json_set_value (object, key);
  if (with_metadata) {
    json_set_optional_string (object, "key_nice_name", key->key_nice_name);
    json_set_optional_string (object, "value_nice_name", key->value_nice_name);
    json_set_optional_string (object, "namespace", key->name_space);
    if (key->tags->len > 0) {
      JsonArray *tags = json_array_sized_new (key->tags->len);
      for (guint i = 0; i < key->tags->len; i++)
        json_array_add_string_element (tags, static_cast<const char *> (key->tags->pdata[i]));
      json_object_set_array_member (object, "tags", tags);
    }
  }
  return object;
}

/* Appends the record to line, through the producer's one generator. */
void json_record (JsonGenerator *generator, Record record, int id, const char *topic, const char *time,
                  gint64 monotonic, GPtrArray *keys, GString *line)
{
  JsonObject *object = json_object_new ();
  json_object_set_string_member (object, "event", record_name (record));
  json_object_set_int_member (object, "id", id);
  json_object_set_string_member (object, "topic", topic);
  json_object_set_string_member (object, "time", time);
  json_object_set_int_member (object, "monotonic_us", monotonic);
  JsonObject *members = json_object_new ();
  for (guint i = 0; i < keys->len; i++) {
    const Key *key = static_cast<const Key *> (keys->pdata[i]);
    if (!key_is_topic (key))
      json_object_set_object_member (members, key->name, json_key (key, record == Record::DECLARE));
  }
  json_object_set_object_member (object, "keys", members);

  g_autoptr (JsonNode) root = json_node_init_object (json_node_alloc (), object);
  json_object_unref (object);
  json_generator_set_root (generator, root);
  (void) json_generator_to_gstring (generator, line);
}

/* Strings are quoted and escaped, so that a value from outside cannot break the line. */
void text_append_value (GString *line, const Key *key)
{
  if (!key->has_value)
    g_string_append (line, "null");
  else if (key->type == EVENT_VALUE_STRING) {
    g_autofree char *escaped = g_strescape (key->text, nullptr);
    g_string_append_printf (line, "\"%s\"", escaped);
  } else if (key->type == EVENT_VALUE_BOOL)
    g_string_append (line, key->number != 0 ? "true" : "false");
  else
    g_string_append_printf (line, "%d", key->number);
}

char *text_record (Record record, int id, const char *topic, const char *time, GPtrArray *keys)
{
  GString *line = g_string_new (nullptr);
  g_string_append_printf (line, "%s %s #%d %s", time, record_name (record), id, topic);
  for (guint i = 0; i < keys->len; i++) {
    const Key *key = static_cast<const Key *> (keys->pdata[i]);
    if (key_is_topic (key))
      continue;
    g_autofree char *name = g_strescape (key->name, nullptr);
    g_string_append_printf (line, " %s=", name);
    text_append_value (line, key);
  }
  return g_string_free (line, FALSE);
}

/* The wall clock in UTC with microseconds; the date and time of day are formatted once a second. */
void format_now (EventProducer *producer, char (&time)[40])
{
  gint64 now = g_get_real_time ();
  gint64 second = now / G_USEC_PER_SEC;
  if (second != producer->time_second) {
    g_autoptr (GDateTime) date = g_date_time_new_from_unix_utc (second);
    g_autofree char *prefix = g_date_time_format (date, "%Y-%m-%dT%H:%M:%S");
    g_strlcpy (producer->time_prefix, prefix, sizeof producer->time_prefix);
    producer->time_second = second;
  }
  g_snprintf (time, sizeof time, "%s.%06dZ", producer->time_prefix, static_cast<int> (now % G_USEC_PER_SEC));
}

/* keys: what the record lists. */
void write_record (EventProducer *producer, Record record, int id, const char *topic, GPtrArray *keys)
{
  char time[40];
  format_now (producer, time);
  GString *line = producer->line;
  g_string_truncate (line, 0);
  if (producer->format == EVENT_FORMAT_JSON)
    json_record (producer->generator, record, id, topic, time, g_get_monotonic_time (), keys, line);
  else {
    g_autofree char *body = text_record (record, id, topic, time, keys);
    g_string_append (line, body);
  }
  g_string_append_c (line, '\n');
  g_autoptr (GError) error = nullptr;

  if (!g_output_stream_write_all (producer->output, line->str, line->len, nullptr, nullptr, &error) ||
      !g_output_stream_flush (producer->output, nullptr, &error)) {
    g_warning ("Could not write event record: %s", error->message);
    if (producer->write_failed != nullptr)
      producer->write_failed (producer->write_failed_data);
  }
}

DeclaredEvent *producer_lookup (EventProducer *producer, int id)
{
  return static_cast<DeclaredEvent *> (g_hash_table_lookup (producer->events, GINT_TO_POINTER (id)));
}

} // namespace

/* ---- producers ---- */

gboolean event_format_parse (const char *text, EventFormat *format)
{
  if (g_strcmp0 (text, "json") == 0)
    *format = EVENT_FORMAT_JSON;
  else if (g_strcmp0 (text, "text") == 0)
    *format = EVENT_FORMAT_TEXT;
  else
    return FALSE;
  return TRUE;
}

EventProducer *event_producer_new (GOutputStream *output, EventFormat format)
{
  g_return_val_if_fail (G_IS_OUTPUT_STREAM (output), nullptr);
  EventProducer *producer = g_new0 (EventProducer, 1);
  producer->output = static_cast<GOutputStream *> (g_object_ref (output));
  producer->format = format;
  producer->next_id = 1;
  producer->time_second = -1;
  producer->generator = json_generator_new ();
  producer->line = g_string_sized_new (512);
  producer->events = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, declared_event_free);
  return producer;
}

void event_producer_free (EventProducer *producer)
{
  if (producer == nullptr)
    return;
  g_clear_pointer (&producer->events, g_hash_table_unref);
  g_clear_object (&producer->output);
  g_clear_object (&producer->generator);
  g_string_free (producer->line, TRUE);
  g_free (producer);
}

void event_producer_set_output (EventProducer *producer, GOutputStream *output, EventFormat format)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (G_IS_OUTPUT_STREAM (output));
  g_object_ref (output);
  g_clear_object (&producer->output);
  producer->output = output;
  producer->format = format;
}

void event_producer_set_write_failed_func (EventProducer *producer, EventWriteFailedFunc func,
                                           gpointer user_data)
{
  g_return_if_fail (producer != nullptr);
  producer->write_failed = func;
  producer->write_failed_data = user_data;
}

int event_producer_declare (EventProducer *producer, EventDeclaration *declaration)
{
  g_return_val_if_fail (producer != nullptr, 0);
  g_return_val_if_fail (declaration != nullptr, 0);
  if (producer->next_id == G_MAXINT) {
    g_warning ("Event ids exhausted; declaration refused");
    return 0;
  }

  DeclaredEvent *event = g_new0 (DeclaredEvent, 1);
  event->id = producer->next_id++;
  event->keys = g_ptr_array_new_full (declaration->keys->len, key_free);
  for (guint i = 0; i < declaration->keys->len; i++)
    g_ptr_array_add (event->keys, key_copy (static_cast<const Key *> (declaration->keys->pdata[i])));
  event->topic = topic_text (event->keys);
  g_hash_table_insert (producer->events, GINT_TO_POINTER (event->id), event);

  refresh_values (event);
  write_record (producer, Record::DECLARE, event->id, event->topic, event->keys);
  return event->id;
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

gboolean event_producer_update (EventProducer *producer, int id, GList *values, GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No event declared with id %d", id);
    return FALSE;
  }

  for (GList *item = values; item != nullptr; item = item->next->next) {
    const char *name = static_cast<const char *> (item->data);
    if (item->next == nullptr || item->next->data == nullptr) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Key %s of event %d has no value",
                   name != nullptr ? name : "(null)", id);
      return FALSE;
    }
    if (name == nullptr || keys_find (event->keys, name) == nullptr) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Event %d has no key %s", id,
                   name != nullptr ? name : "(null)");
      return FALSE;
    }
  }

  g_autoptr (GPtrArray) updated = g_ptr_array_new ();
  for (GList *item = values; item != nullptr; item = item->next->next) {
    Key *key = keys_find (event->keys, static_cast<const char *> (item->data));
    key_store_value (key, item->next->data);
    if (!g_ptr_array_find (updated, key, nullptr))
      g_ptr_array_add (updated, key);
  }
  for (guint i = 0; i < updated->len; i++)
    if (key_is_topic (static_cast<const Key *> (updated->pdata[i]))) {
      g_free (event->topic);
      event->topic = topic_text (event->keys);
      break;
    }
  write_record (producer, Record::UPDATE, id, event->topic, updated);
  return TRUE;
}

gboolean event_producer_withdraw (EventProducer *producer, int id)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr)
    return FALSE;
  write_record (producer, Record::WITHDRAW, id, event->topic, event->keys);
  g_hash_table_remove (producer->events, GINT_TO_POINTER (id));
  return TRUE;
}

static gint compare_ids (gconstpointer a, gconstpointer b)
{
  int left = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (a));
  int right = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (b));
  return (left > right) - (left < right);
}

void event_producer_snapshot (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  guint count = 0;
  g_autofree gpointer *ids = g_hash_table_get_keys_as_array (producer->events, &count);
  qsort (ids, count, sizeof (gpointer), compare_ids);
  for (guint i = 0; i < count; i++) {
    /* A value callback may withdraw events while the snapshot runs. */
    DeclaredEvent *event = producer_lookup (producer, GPOINTER_TO_INT (ids[i]));
    if (event == nullptr)
      continue;
    refresh_values (event);
    write_record (producer, Record::SNAPSHOT, event->id, event->topic, event->keys);
  }
}
