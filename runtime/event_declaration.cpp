/* The event library: keeps declarations and writes each declaration, update, withdrawal and
 * snapshot as one self-contained ONVIF property record, JSON or text, flushed per record or,
 * attached to a main context, once per iteration of its loop, and hands it to the sink if there is
 * one. */
#include "event_producer.h"

#include <json-glib/json-glib.h>

#include <cstring>

namespace {

/* The tags that make a key an ONVIF Source or Data item. */
constexpr const char kTagSource[] = "onvif-source";
// A key that carries both tags counts as a Source item, because event_producer_declare tests that
// tag first.
constexpr const char kTagData[] = "onvif-data";

// One key with its value and description, used both in declarations and in declared events. It
// owns its strings and tags; callback_data stays the caller's.
struct Key {
  char *name;
  int type;
  // FALSE until a value is stored, and records then show null. Once it is TRUE for a string key,
  // text is not null, which the record writers rely on.
  gboolean has_value;
  int number; /* EVENT_VALUE_INT, EVENT_VALUE_BOOL (0 or 1) */
  char *text; /* EVENT_VALUE_STRING */
  char *key_nice_name;
  char *value_nice_name;
  char *name_space;
  GPtrArray *tags;
  EventValueCallback callback;
  gpointer callback_data;
  /* The value given at declaration, which value_nice_name names. */
  gboolean declared_has_value;
  int declared_number;
  char *declared_text;
};

// The source and data lists point into keys, so keys must not lose an element while the event
// lives. The lists are built once, at declaration.
struct DeclaredEvent {
  int id;
  GPtrArray *keys;    /* Key *, in declaration order */
  GPtrArray *source;  /* borrowed Key * tagged as Source items */
  GPtrArray *data;    /* borrowed Key * tagged as Data items */
  char *topic;        /* from the topic keys; made again when an update changes one */
  char **topic_names; /* the topic's levels without namespaces; made again with topic */
};

// Guards the entry to a declaration. Later code treats whatever is neither string nor bool as an
// int, which holds because other types are refused here.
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

// The zeroed allocation means no value, no callback and no names. The key is the caller's until it
// is added to an array that frees with key_free.
Key *key_new (const char *name, int type)
{
  Key *key = g_new0 (Key, 1);
  key->name = g_strdup (name);
  key->type = type;
  key->tags = g_ptr_array_new_with_free_func (g_free);
  return key;
}

// Has the signature of an array's free function. Strings that were never set are null, which
// g_free accepts.
void key_free (gpointer data)
{
  Key *key = static_cast<Key *> (data);
  g_free (key->name);
  g_free (key->text);
  g_free (key->key_nice_name);
  g_free (key->value_nice_name);
  g_free (key->name_space);
  g_free (key->declared_text);
  g_ptr_array_unref (key->tags);
  g_free (key);
}

// Copies strings and tags in full, so a declaration can be changed or freed without touching
// events already declared from it. The callback data is copied as a pointer and must stay valid
// for as long as the event may ask for values.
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
  // Taken from the declaration before any callback is asked. If the first answer differs from the
  // declared value, the nice name is therefore already left out of the declare record.
  key->declared_has_value = source->has_value;
  key->declared_number = source->number;
  key->declared_text = g_strdup (source->text);
  return key;
}

/* Reads the value behind address in the key's type. */
void key_store_value (Key *key, gconstpointer address)
{
  // For a string, address is the text itself; for the other types it points to a 32-bit integer. A
  // bool is reduced to 0 or 1, so 5 is stored as 1 and later comparisons with the declared number
  // hold. address must not be null, which the callers check.
  if (key->type == EVENT_VALUE_STRING) {
    g_free (key->text);
    key->text = g_strdup (static_cast<const char *> (address));
  } else if (key->type == EVENT_VALUE_BOOL)
    key->number = *static_cast<const gint32 *> (address) != 0;
  else
    key->number = *static_cast<const gint32 *> (address);
  key->has_value = TRUE;
}

// Returns the first match, and declaration_add keeps names unique. A null name matches nothing,
// because each key has a name.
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
  // "topic0" and "topic12" qualify; "topic", "topics" and "topic1a" are ordinary keys.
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

gboolean key_has_tag (const Key *key, const char *tag)
{
  for (guint i = 0; i < key->tags->len; i++)
    if (g_strcmp0 (static_cast<const char *> (key->tags->pdata[i]), tag) == 0)
      return TRUE;
  return FALSE;
}

/* The value nice name names the declared value: once an update changes the value it no longer
 * applies. A key declared without a value is named whatever its value. */
const char *key_value_name (const Key *key)
{
  // With no declared value there is nothing to compare against, so the name, or null, is returned
  // as it is.
  if (key->value_nice_name == nullptr || !key->declared_has_value)
    return key->value_nice_name;
  if (!key->has_value)
    return nullptr;
  if (key->type == EVENT_VALUE_STRING)
    return g_strcmp0 (key->text, key->declared_text) == 0 ? key->value_nice_name : nullptr;
  // Example: a key declared as 0 with a nice name loses it when updated to 1 and gets it back when
  // updated to 0 again.
  return key->number == key->declared_number ? key->value_nice_name : nullptr;
}

// The table of events calls this on removal. source and data have no free function, so releasing
// them leaves the keys alone and each key is freed once, through keys.
void declared_event_free (gpointer data)
{
  DeclaredEvent *event = static_cast<DeclaredEvent *> (data);
  g_ptr_array_unref (event->source);
  g_ptr_array_unref (event->data);
  g_ptr_array_unref (event->keys);
  g_free (event->topic);
  g_strfreev (event->topic_names);
  g_free (event);
}

} // namespace

// A template that the caller fills and hands to event_producer_declare, which copies the keys; the
// declaration stays the caller's to free or use again.
struct _EventDeclaration {
  GPtrArray *keys; /* Key * */
};

// Lives on the stack of refresh_values, so a callback must answer before it returns and must not
// keep the pointer.
struct _EventValueRequest {
  Key *key; /* the declared event's own key: the answer is stored in it */
  gboolean answered;
};

// Holds a reference to the output and owns the declared events. items, line, generator and clock
// are scratch state reused from record to record, so what a record view points to is good only
// until the next record is written.
struct _EventProducer {
  GOutputStream *output;
  EventFormat format;
  // Starts at 1 and only grows: 0 is free to mean failure, and the id of a withdrawn event is not
  // given out again.
  int next_id;
  GHashTable *events; /* GINT_TO_POINTER (id) -> DeclaredEvent * */
  EventWriteFailedFunc write_failed;
  gpointer write_failed_data;
  EventSinkFunc sink;
  gpointer sink_data;
  GArray *items;            /* EventItem: the Source items, then the Data items of a record */
  JsonGenerator *generator; /* reused for every JSON record */
  GString *line;            /* the record being written */
  // Each finished record is added here from line, and a flush writes the whole buffer at once.
  GString *pending;         /* records not written yet */
  GSource *flush_source;    /* while attached to a main context */
  // Set during a write, so that a flush started from within that write returns at once.
  gboolean flushing;
  EventClock clock;
};

/* ---- declarations ---- */

/* No flag has a meaning in this event system: they are accepted and ignored. */
EventDeclaration *event_declaration_new (int)
{
  EventDeclaration *declaration = g_new0 (EventDeclaration, 1);
  declaration->keys = g_ptr_array_new_with_free_func (key_free);
  return declaration;
}

// Null is accepted. Events declared from this declaration keep working, because they hold copies
// of its keys.
void event_declaration_free (EventDeclaration *declaration)
{
  if (declaration == nullptr)
    return;
  g_ptr_array_unref (declaration->keys);
  g_free (declaration);
}

namespace {

// Returns the new key, still owned by the declaration, or null with a warning for an unknown type
// or a repeated name. On a repeat the first key stays as it was.
Key *declaration_add (EventDeclaration *declaration, const char *key, int type)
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

// Shared lookup of the setters below. An unknown key gives a warning and null, and the setters
// then change nothing, so a key has to be added before it is described.
Key *declaration_key (EventDeclaration *declaration, const char *key)
{
  g_return_val_if_fail (declaration != nullptr, nullptr);
  Key *found = keys_find (declaration->keys, key);
  if (found == nullptr)
    g_warning ("Event declaration has no key %s", key != nullptr ? key : "(null)");
  return found;
}

} // namespace

void event_declaration_add_key_value (EventDeclaration *declaration, const char *key, gconstpointer value,
                                      int type)
{
  // Checked before the key is added, so that a null value does not leave a key without a value
  // behind.
  g_return_if_fail (value != nullptr);
  Key *added = declaration_add (declaration, key, type);
  if (added != nullptr)
    key_store_value (added, value);
}

// The key has no value until a callback answers or an update sets one; until then records show
// null. Its value nice name, if given, applies to whatever value it has later.
void event_declaration_add_key (EventDeclaration *declaration, const char *key, int type)
{
  (void) declaration_add (declaration, key, type);
}

// Replaces both names together: passing null for one of them clears it. As with the other setters,
// events that are already declared do not change.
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

// On a topic key the name space becomes the prefix of that level in the topic; it is also listed
// in the metadata of a JSON declare record, though topic keys are left out there.
void event_declaration_set_name_space (EventDeclaration *declaration, const char *key, const char *name_space)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  g_free (found->name_space);
  found->name_space = g_strdup (name_space);
}

// Tags add up rather than replace each other. The two ONVIF tags sort the key into Source or Data
// at declaration; other tags are just listed in the JSON declare record.
void event_declaration_add_key_tag (EventDeclaration *declaration, const char *key, const char *tag)
{
  g_return_if_fail (tag != nullptr);
  Key *found = declaration_key (declaration, key);
  if (found != nullptr)
    g_ptr_array_add (found->tags, g_strdup (tag));
}

// A second call replaces the first, and a null callback removes it. The callback is asked at
// declaration and at each snapshot or replay, but not for an update or a withdrawal, so user_data
// has to live as long as the events declared with it.
void event_declaration_set_property (EventDeclaration *declaration, const char *key,
                                     EventValueCallback callback, gpointer user_data)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  found->callback = callback;
  found->callback_data = user_data;
}

// Called from inside a value callback. The value goes straight into the declared event's key, so
// nothing has to be copied when the callback returns. A null value or the name of another key
// gives FALSE and leaves the old value.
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

// A declaration and a snapshot both map to Initialized: each states the present value of a
// property rather than a change.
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
 * last known value. */
void refresh_values (DeclaredEvent *event)
{
  // The callbacks run in declaration order. Their return value is ignored, since an answer has
  // already been stored by event_set_value.
  for (guint i = 0; i < event->keys->len; i++) {
    Key *key = static_cast<Key *> (event->keys->pdata[i]);
    if (key->callback == nullptr)
      continue;
    EventValueRequest request = {key, FALSE};
    (void) key->callback (&request, key->callback_data);
  }
}

/* The topic as "ns:Level/ns:Level" and its levels' names alone, from "topic0", "topic1", ... */
void make_topic (DeclaredEvent *event)
{
  // Example: topic0 "Device" with name space "ns" and topic1 "Radar" without one give the topic
  // "ns:Device/Radar" and the names "Device" and "Radar".
  g_autoptr (GString) topic = g_string_new (nullptr);
  g_autoptr (GPtrArray) names = g_ptr_array_new ();
  for (guint level = 0;; level++) {
    g_autofree char *name = g_strdup_printf ("topic%u", level);
    const Key *key = keys_find (event->keys, name);
    // The first missing number ends the topic, so with topic0 and topic2 alone the second is not
    // reached.
    if (key == nullptr)
      break;
    if (level > 0)
      g_string_append_c (topic, '/');
    if (key->name_space != nullptr)
      g_string_append_printf (topic, "%s:", key->name_space);
    // A level without text, or one that is not a string, stays in place as an empty name, so that
    // the names and the parts of the topic keep matching.
    const char *text = key->type == EVENT_VALUE_STRING && key->text != nullptr ? key->text : "";
    g_string_append (topic, text);
    g_ptr_array_add (names, g_strdup (text));
  }
  // The closing null makes the array a string list that g_strfreev can free.
  g_ptr_array_add (names, nullptr);
  g_free (event->topic);
  // The pointers are stolen so that the automatic cleanup does not free the buffers the event now
  // owns. The old topic and names are released first, which lets an update call this again.
  event->topic = g_string_free (static_cast<GString *> (g_steal_pointer (&topic)), FALSE);
  g_strfreev (event->topic_names);
  event->topic_names = reinterpret_cast<char **> (
      g_ptr_array_free (static_cast<GPtrArray *> (g_steal_pointer (&names)), FALSE));
}

// The item borrows the key's strings, so it holds good only until the key changes or is freed. The
// nice name is the filtered one from key_value_name.
EventItem item_of (const Key *key)
{
  return {key->name, key->type, key->has_value, key->number, key->text, key_value_name (key)};
}

// A key without a value becomes an explicit null, so that a reader can tell it from a key that is
// not there.
void json_set_item_value (JsonObject *object, const char *member, const EventItem &item)
{
  if (!item.has_value)
    json_object_set_null_member (object, member);
  else if (item.type == EVENT_VALUE_STRING)
    json_object_set_string_member (object, member, item.text);
  else if (item.type == EVENT_VALUE_BOOL)
    json_object_set_boolean_member (object, member, item.number != 0);
  else
    json_object_set_int_member (object, member, item.number);
}

// Unlike a missing value, missing metadata leaves the member out altogether.
void json_set_optional_string (JsonObject *object, const char *member, const char *text)
{
  if (text != nullptr)
    json_object_set_string_member (object, member, text);
}

// Metadata is wanted for declare records only, as it does not change afterwards. The
// value_nice_name written here is the one given at declaration, even if the current value no
// longer matches it.
JsonObject *json_key (const Key *key, gboolean with_metadata)
{
  JsonObject *object = json_object_new ();
  json_object_set_string_member (object, "type", type_name (key->type));
  json_set_item_value (object, "value", item_of (key));
  if (with_metadata) {
    json_set_optional_string (object, "key_nice_name", key->key_nice_name);
    json_set_optional_string (object, "value_nice_name", key->value_nice_name);
    json_set_optional_string (object, "namespace", key->name_space);
    if (key->tags->len > 0) {
      JsonArray *tags = json_array_sized_new (key->tags->len);
      for (guint i = 0; i < key->tags->len; i++)
        json_array_add_string_element (tags, static_cast<const char *> (key->tags->pdata[i]));
      // The object takes over the array, so it is not released here.
      json_object_set_array_member (object, "tags", tags);
    }
  }
  return object;
}

JsonObject *json_items (const EventItem *items, guint count)
{
  JsonObject *object = json_object_new ();
  for (guint i = 0; i < count; i++)
    json_set_item_value (object, items[i].name, items[i]);
  return object;
}

/* Appends the record to line, through the producer's one generator. keys: what "keys" lists. */
void json_record (JsonGenerator *generator, const EventRecord &view, gint64 monotonic, GPtrArray *keys,
                  gboolean with_metadata, GString *line)
{
  JsonObject *object = json_object_new ();
  json_object_set_string_member (object, "event", view.record);
  json_object_set_string_member (object, "operation", event_operation_name (view.operation));
  json_object_set_int_member (object, "id", view.id);
  json_object_set_string_member (object, "topic", view.topic);
  json_object_set_string_member (object, "time", view.time);
  json_object_set_int_member (object, "monotonic_us", monotonic);
  json_object_set_object_member (object, "source", json_items (view.source, view.source_count));
  json_object_set_object_member (object, "data", json_items (view.data, view.data_count));
  JsonObject *names = nullptr;
  // Walks both lists as one: with 2 Source and 3 Data items, i = 2 reads data[0] and i = 4 reads
  // data[2].
  for (guint i = 0; i < view.source_count + view.data_count; i++) {
    const EventItem &item = i < view.source_count ? view.source[i] : view.data[i - view.source_count];
    if (item.value_nice_name == nullptr)
      continue;
    // Created at the first name found, so the member is absent when no value has a nice name.
    if (names == nullptr)
      names = json_object_new ();
    json_object_set_string_member (names, item.name, item.value_nice_name);
  }
  if (names != nullptr)
    json_object_set_object_member (object, "value_nice_names", names);
  JsonObject *members = json_object_new ();
  for (guint i = 0; i < keys->len; i++) {
    const Key *key = static_cast<const Key *> (keys->pdata[i]);
    // The topic levels are left out because the "topic" member already carries them.
    if (!key_is_topic (key))
      json_object_set_object_member (members, key->name, json_key (key, with_metadata));
  }
  json_object_set_object_member (object, "keys", members);

  // The node takes its own reference to object, so ours is dropped right after and the node's
  // cleanup frees the tree.
  g_autoptr (JsonNode) root = json_node_init_object (json_node_alloc (), object);
  json_object_unref (object);
  json_generator_set_root (generator, root);
  (void) json_generator_to_gstring (generator, line);
}

/* Strings are quoted and escaped, so that a value from outside cannot break the line. */
void text_append_quoted (GString *line, const char *text)
{
  // Besides quotes, backslashes and control characters, g_strescape turns bytes outside ASCII into
  // octal, so an accented letter in UTF-8 appears as two escapes such as \303\251.
  g_autofree char *escaped = g_strescape (text, nullptr);
  g_string_append_printf (line, "\"%s\"", escaped);
}

/* name=value, then ("nice name") where the declaration names the value. */
void text_append_item (GString *line, const EventItem &item)
{
  // A bool key "active" that is true and named "On" gives active=true("On"), with a space in front
  // that separates it from the text before.
  g_autofree char *name = g_strescape (item.name, nullptr);
  g_string_append_printf (line, " %s=", name);
  if (!item.has_value)
    g_string_append (line, "null");
  else if (item.type == EVENT_VALUE_STRING)
    text_append_quoted (line, item.text);
  else if (item.type == EVENT_VALUE_BOOL)
    g_string_append (line, item.number != 0 ? "true" : "false");
  else
    g_string_append_printf (line, "%d", item.number);
  if (item.value_nice_name != nullptr) {
    g_string_append_c (line, '(');
    text_append_quoted (line, item.value_nice_name);
    g_string_append_c (line, ')');
  }
}

/* The Source and Data items, then the other keys that the record lists. */
void text_record (const EventRecord &view, GPtrArray *keys, GString *line)
{
  g_string_append_printf (line, "%s %s %s #%d %s", view.time, view.record,
                          event_operation_name (view.operation), view.id, view.topic);
  // These lists are complete in each record, even for an update that changed one key, so a line
  // can be read without the ones before it.
  for (guint i = 0; i < view.source_count; i++)
    text_append_item (line, view.source[i]);
  for (guint i = 0; i < view.data_count; i++)
    text_append_item (line, view.data[i]);
  for (guint i = 0; i < keys->len; i++) {
    const Key *key = static_cast<const Key *> (keys->pdata[i]);
    // Tagged keys were printed above as Source or Data items, so they are skipped to avoid
    // printing them twice.
    if (!key_is_topic (key) && !key_has_tag (key, kTagSource) && !key_has_tag (key, kTagData))
      text_append_item (line, item_of (key));
  }
}

/* What an attached producer keeps before it writes without waiting for the loop: a snapshot of
 * many events, or a long run of signals in one iteration, goes out in pieces of this size. */
constexpr gsize kPendingLimit = 64 * 1024;

// SINK is for the replay, which must not repeat records in the output.
enum class Destination { OUTPUT_AND_SINK, SINK };

/* keys: what the record's "keys" lists; the Source and Data items are always all of them. */
void write_record (EventProducer *producer, Record record, DeclaredEvent *event, GPtrArray *keys,
                   Destination destination = Destination::OUTPUT_AND_SINK)
{
  char time[EVENT_CLOCK_TEXT_SIZE];
  event_clock_format (&producer->clock, g_get_real_time (), time);

  GArray *items = producer->items;
  // Emptying the array keeps its memory, so later records of similar size need no new allocation.
  g_array_set_size (items, 0);
  for (guint i = 0; i < event->source->len; i++) {
    EventItem item = item_of (static_cast<const Key *> (event->source->pdata[i]));
    g_array_append_val (items, item);
  }
  for (guint i = 0; i < event->data->len; i++) {
    EventItem item = item_of (static_cast<const Key *> (event->data->pdata[i]));
    g_array_append_val (items, item);
  }
  // Taken after the last append, because growing the array may move it. The Data items start right
  // behind the Source items: with 1 Source and 2 Data items, data begins at first + 1.
  const EventItem *first = reinterpret_cast<const EventItem *> (items->data);
  const EventRecord view = {record_name (record),
                            record_operation (record),
                            event->id,
                            event->topic,
                            event->topic_names,
                            time,
                            first,
                            event->source->len,
                            first + event->source->len,
                            event->data->len};

  if (destination == Destination::OUTPUT_AND_SINK) {
    GString *line = producer->line;
    g_string_truncate (line, 0);
    if (producer->format == EVENT_FORMAT_JSON)
      json_record (producer->generator, view, g_get_monotonic_time (), keys, record == Record::DECLARE, line);
    else
      text_record (view, keys, line);
    g_string_append_c (line, '\n');
    g_string_append_len (producer->pending, line->str, static_cast<gssize> (line->len));
    // Without an attached main context each record goes out at once. Attached, records wait for
    // the flush source until 64 KiB have gathered, and then they are written here.
    if (producer->flush_source == nullptr || producer->pending->len >= kPendingLimit)
      event_producer_flush (producer);
  }
  // Called after the record has been queued or written. The view is on this stack and borrows the
  // event's strings, so the sink has to copy whatever it wants to keep.
  if (producer->sink != nullptr)
    producer->sink (&view, producer->sink_data);
}

DeclaredEvent *producer_lookup (EventProducer *producer, int id)
{
  return static_cast<DeclaredEvent *> (g_hash_table_lookup (producer->events, GINT_TO_POINTER (id)));
}

} // namespace

/* ---- producers ---- */

int event_compare_int_pointers (gconstpointer a, gconstpointer b)
{
  // qsort passes pointers to the array's elements, and the elements are ids stored as pointers,
  // hence the dereference before the conversion.
  int left = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (a));
  int right = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (b));
  // Gives -1, 0 or 1 without subtracting the ids, which could overflow for values far apart.
  return (left > right) - (left < right);
}

void event_clock_format (EventClock *clock, gint64 real_time_us, char text[EVENT_CLOCK_TEXT_SIZE])
{
  gint64 second = real_time_us / G_USEC_PER_SEC;
  // Formatting the date is the costly part, so the prefix is kept and made again when the second
  // differs, including when the system clock is set back.
  if (!clock->valid || second != clock->second) {
    g_autoptr (GDateTime) date = g_date_time_new_from_unix_utc (second);
    g_autofree char *prefix = g_date_time_format (date, "%Y-%m-%dT%H:%M:%S");
    g_strlcpy (clock->prefix, prefix, sizeof clock->prefix);
    clock->second = second;
    clock->valid = TRUE;
  }
  // The fraction is padded to six digits: 5000042 microseconds is second 5 with a remainder of 42,
  // and the text ends in ".000042Z".
  g_snprintf (text, EVENT_CLOCK_TEXT_SIZE, "%s.%06dZ", clock->prefix,
              static_cast<int> (real_time_us % G_USEC_PER_SEC));
}

// The names are case-sensitive. On FALSE *format is left as it was, so the caller's default
// survives.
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

/* Prepared before the loop polls, first of all sources: whatever the iteration wrote goes out in
 * one write before the loop may sleep. */
struct FlushSource {
  // Must stay the first member: GLib allocates the whole record and hands it back as a GSource
  // pointer, which is cast to reach producer.
  GSource source;
  EventProducer *producer;
};

gboolean flush_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  // The work is done in the prepare step itself. Returning FALSE with a timeout of -1 says that
  // the source is not ready and puts no limit on how long the loop may sleep.
  event_producer_flush (reinterpret_cast<FlushSource *> (source)->producer);
  return FALSE;
}

// Present because a source needs a dispatch function. With prepare returning FALSE and no check
// function, the source does not become ready in normal running.
gboolean flush_dispatch (GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs flush_source_funcs = {flush_prepare, nullptr, flush_dispatch, nullptr, nullptr, nullptr};

// Takes its own reference to output. The new producer is not attached, so records are written one
// by one until event_producer_attach is called.
EventProducer *event_producer_new (GOutputStream *output, EventFormat format)
{
  g_return_val_if_fail (G_IS_OUTPUT_STREAM (output), nullptr);
  EventProducer *producer = g_new0 (EventProducer, 1);
  producer->output = static_cast<GOutputStream *> (g_object_ref (output));
  producer->format = format;
  producer->next_id = 1;
  producer->generator = json_generator_new ();
  producer->line = g_string_sized_new (512);
  producer->items = g_array_new (FALSE, FALSE, sizeof (EventItem));
  producer->pending = g_string_sized_new (kPendingLimit);
  // The table owns the events: removing an id frees its event and keys.
  producer->events = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, declared_event_free);
  return producer;
}

void event_producer_free (EventProducer *producer)
{
  if (producer == nullptr)
    return;
  // Flushed while the output and the failure callback are still in place. Events that are still
  // declared are freed below without a withdraw record, so a caller who wants those must withdraw
  // them first.
  event_producer_flush (producer);
  // The source holds a plain pointer to the producer, so it has to be destroyed before the
  // producer is freed.
  if (producer->flush_source != nullptr) {
    g_source_destroy (producer->flush_source);
    g_clear_pointer (&producer->flush_source, g_source_unref);
  }
  g_clear_pointer (&producer->events, g_hash_table_unref);
  g_clear_object (&producer->output);
  g_clear_object (&producer->generator);
  g_string_free (producer->line, TRUE);
  g_array_unref (producer->items);
  g_string_free (producer->pending, TRUE);
  g_free (producer);
}

void event_producer_set_output (EventProducer *producer, GOutputStream *output, EventFormat format)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (G_IS_OUTPUT_STREAM (output));
  // Queued records are already in the old format and belong to the old output, so they go out
  // before the switch.
  event_producer_flush (producer);
  // Referenced before the old one is released, in case both are the same stream.
  g_object_ref (output);
  g_clear_object (&producer->output);
  producer->output = output;
  producer->format = format;
}

// May be called once per producer. A null context means the default one, and that context has to
// be iterated or small amounts of records stay queued until an explicit flush or the free.
void event_producer_attach (EventProducer *producer, GMainContext *context)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (producer->flush_source == nullptr);
  GSource *source = g_source_new (&flush_source_funcs, sizeof (FlushSource));
  reinterpret_cast<FlushSource *> (source)->producer = producer;
  // The lowest number is the highest priority. GLib can stop preparing sources once a more urgent
  // one is ready, so a lower priority could let this flush be passed over.
  g_source_set_priority (source, G_MININT);
  g_source_set_static_name (source, "event records");
  (void) g_source_attach (source, context);
  // Keeps the reference from g_source_new, which event_producer_free gives back; a set pointer
  // also tells write_record to queue.
  producer->flush_source = source;
}

// Reports a failure through error and the write-failed callback without logging it, so code that
// itself handles log lines can call it. An empty buffer or a flush already under way counts as
// success.
gboolean event_producer_flush_quietly (EventProducer *producer, GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  /* A failure logged by event_producer_flush may come back here through a log writer that flushes
   * records first. */
  if (producer->pending->len == 0 || producer->flushing)
    return TRUE;
  producer->flushing = TRUE;
  gboolean written = g_output_stream_write_all (producer->output, producer->pending->str,
                                                producer->pending->len, nullptr, nullptr, error) &&
                     g_output_stream_flush (producer->output, nullptr, error);
  // Dropped even after a failure. Part of the data may have been written, so trying again could
  // repeat records, and the buffer would grow for as long as the output stays broken.
  g_string_truncate (producer->pending, 0);
  // Runs with flushing still set: records produced inside the callback are queued and do not start
  // another write from here.
  if (!written && producer->write_failed != nullptr)
    producer->write_failed (producer->write_failed_data);
  producer->flushing = FALSE;
  return written;
}

void event_producer_flush (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  g_autoptr (GError) error = nullptr;
  // The failed records are already gone from the buffer when this is logged, so a log writer that
  // flushes first does not try them again.
  if (!event_producer_flush_quietly (producer, &error))
    g_warning ("Could not write event record: %s", error->message);
}

void event_producer_set_write_failed_func (EventProducer *producer, EventWriteFailedFunc func,
                                           gpointer user_data)
{
  g_return_if_fail (producer != nullptr);
  producer->write_failed = func;
  producer->write_failed_data = user_data;
}

// Returns the new event's id, or 0 if it was refused. The declaration is copied and remains the
// caller's.
int event_producer_declare (EventProducer *producer, EventDeclaration *declaration)
{
  g_return_val_if_fail (producer != nullptr, 0);
  g_return_val_if_fail (declaration != nullptr, 0);
  // Stops before the increment below could overflow, so the highest id given out is G_MAXINT - 1.
  if (producer->next_id == G_MAXINT) {
    g_warning ("Event ids exhausted; declaration refused");
    return 0;
  }

  DeclaredEvent *event = g_new0 (DeclaredEvent, 1);
  event->id = producer->next_id++;
  event->keys = g_ptr_array_new_full (declaration->keys->len, key_free);
  for (guint i = 0; i < declaration->keys->len; i++)
    g_ptr_array_add (event->keys, key_copy (static_cast<const Key *> (declaration->keys->pdata[i])));
  event->source = g_ptr_array_new ();
  event->data = g_ptr_array_new ();
  for (guint i = 0; i < event->keys->len; i++) {
    Key *key = static_cast<Key *> (event->keys->pdata[i]);
    // Keys with neither tag go into no list; they appear in the record's "keys" alone.
    if (key_has_tag (key, kTagSource))
      g_ptr_array_add (event->source, key);
    else if (key_has_tag (key, kTagData))
      g_ptr_array_add (event->data, key);
  }
  make_topic (event);
  // Inserted before the callbacks and the sink run, so the event can already be looked up and
  // counted when they are called.
  g_hash_table_insert (producer->events, GINT_TO_POINTER (event->id), event);

  // Asks for fresh values first, so that the declare record shows the present state and not just
  // the values in the declaration.
  refresh_values (event);
  write_record (producer, Record::DECLARE, event, event->keys);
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

// values alternates between a key name and a pointer to its value, read as in key_store_value. A
// null list is accepted and writes a record with the current Source and Data items and empty
// "keys".
gboolean event_producer_update (EventProducer *producer, int id, GList *values, GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No event declared with id %d", id);
    return FALSE;
  }

  // The first pass only checks, so a bad pair anywhere in the list leaves the event unchanged and
  // writes nothing. The step over two links is valid because the body has already returned if the
  // second is missing.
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
  // Relies on the first pass: each name is known and each value is present.
  for (GList *item = values; item != nullptr; item = item->next->next) {
    Key *key = keys_find (event->keys, static_cast<const char *> (item->data));
    key_store_value (key, item->next->data);
    // A key named twice is listed once, and its last value wins.
    if (!g_ptr_array_find (updated, key, nullptr))
      g_ptr_array_add (updated, key);
  }
  /* The plugins here never update a topic level, but the contract lets them: the topic follows. */
  for (guint i = 0; i < updated->len; i++)
    if (key_is_topic (static_cast<const Key *> (updated->pdata[i]))) {
      make_topic (event);
      break;
    }
  // The value callbacks are not asked here, so keys outside the list show their last known value.
  write_record (producer, Record::UPDATE, event, updated);
  return TRUE;
}

// Gives FALSE and writes nothing for an id that is unknown or already withdrawn, so a repeated
// call does no harm.
gboolean event_producer_withdraw (EventProducer *producer, int id)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr)
    return FALSE;
  // Written before the removal, which frees the event. It carries the last known values, as the
  // callbacks are not asked.
  write_record (producer, Record::WITHDRAW, event, event->keys);
  g_hash_table_remove (producer->events, GINT_TO_POINTER (id));
  return TRUE;
}

namespace {

void snapshot (EventProducer *producer, Destination destination)
{
  guint count = 0;
  // Works on a copy of the ids, so the table may change during the loop. Events declared meanwhile
  // are not part of this snapshot.
  g_autofree gpointer *ids = g_hash_table_get_keys_as_array (producer->events, &count);
  // A hash table has no useful order; sorting by id gives the order of declaration.
  qsort (ids, count, sizeof (gpointer), event_compare_int_pointers);
  for (guint i = 0; i < count; i++) {
    /* A value callback may withdraw events while the snapshot runs. */
    DeclaredEvent *event = producer_lookup (producer, GPOINTER_TO_INT (ids[i]));
    if (event == nullptr)
      continue;
    refresh_values (event);
    write_record (producer, Record::SNAPSHOT, event, event->keys, destination);
  }
}

} // namespace

// Writes one record per declared event and nothing at all when there is none. The refreshed values
// stay stored in the events.
void event_producer_snapshot (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  snapshot (producer, Destination::OUTPUT_AND_SINK);
}

// Replaces the previous sink, and a null func removes it. A new sink sees records from now on;
// event_producer_replay_to_sink brings it the events declared earlier.
void event_producer_set_sink (EventProducer *producer, EventSinkFunc func, gpointer user_data)
{
  g_return_if_fail (producer != nullptr);
  producer->sink = func;
  producer->sink_data = user_data;
}

// The sink receives ordinary snapshot records while the output stays untouched. The value
// callbacks are still asked, and their answers are stored as in any snapshot.
void event_producer_replay_to_sink (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  if (producer->sink != nullptr)
    snapshot (producer, Destination::SINK);
}

const char *event_operation_name (EventOperation operation)
{
  switch (operation) {
  case EVENT_OPERATION_CHANGED:
    return "Changed";
  case EVENT_OPERATION_DELETED:
    return "Deleted";
  default:
    return "Initialized";
  }
}
