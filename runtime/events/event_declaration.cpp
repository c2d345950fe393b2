/* The event library: keeps declarations and writes each declaration, update, withdrawal and
 * snapshot as one self-contained ONVIF property record, JSON or text, flushed per record or,
 * attached to a main context, once per iteration of its loop, and hands it to the sink if there is
 * one. A declared event holds only its values: what many events have in common (key names and
 * metadata, topics, value nice names) is kept once, and the JSON for it is made once. */
#include "event_producer.h"

#include <cstring>

namespace {

/* The tags that make a key an ONVIF Source or Data item. */
constexpr const char kTagSource[] = "onvif-source";
constexpr const char kTagData[] = "onvif-data";

/* Keys of a declaration that the producer remembers from the last one. */
constexpr guint kRecentKeys = 16;

/* A key as a declaration collects it; its strings live in the declaration's string chunk. */
struct Key {
  char *name;
  int type;
  gboolean has_value;
  int number; /* EVENT_VALUE_INT, EVENT_VALUE_BOOL (0 or 1) */
  char *text; /* EVENT_VALUE_STRING */
  char *key_nice_name;
  char *value_nice_name;
  char *name_space;
  GPtrArray *tags; /* NULL until the first */
  EventValueCallback callback;
  gpointer callback_data;
};

/* What every declared key with the same name, type, key nice name, namespace and tags shares. */
struct KeyLayout {
  char *signature; /* the pool's key */
  guint refs;
  char *name;
  int type;
  char *key_nice_name;
  char *name_space;
  char *json_member;   /* "name": */
  char *json_key;      /* "name":{"type":"...","value": */
  char *json_nice;     /* ,"key_nice_name":"..." or nothing */
  char *json_declared; /* ,"namespace":"...","tags":[...] or nothing */
  char **tags;         /* NULL-terminated */
  int topic_level;     /* N for "topicN", else -1 */
  gboolean is_topic;   /* "topic" and digits: a level of the topic, not a key of the payload */
  gboolean is_source;
  gboolean is_data;
};

/* A key's value in its type: a shared string (NULL: none yet), or a number with whether it is set. */
union KeyValue {
  const char *text;
  struct {
    gint32 number; /* EVENT_VALUE_INT, EVENT_VALUE_BOOL (0 or 1) */
    gint32 present;
  } n;
};

/* One key of a declared event: its values; strings are the producer's shared ones. Kept small: an
 * event holds one per key. */
struct KeyState {
  KeyLayout *layout;
  KeyValue value;
  KeyValue declared;           /* the value given at declaration, which value_nice_name names */
  const char *value_nice_name; /* shared */
  EventValueCallback callback;
  gpointer callback_data;
};

gboolean value_is_text (const KeyState *key) { return key->layout->type == EVENT_VALUE_STRING; }

gboolean has_value (const KeyState *key)
{
  return value_is_text (key) ? key->value.text != nullptr : key->value.n.present;
}

gboolean has_declared_value (const KeyState *key)
{
  return value_is_text (key) ? key->declared.text != nullptr : key->declared.n.present;
}

/* A topic as records show it, shared by every event that has it. */
struct Topic {
  char *signature;
  guint refs;
  char *text;         /* "ns:Level/ns:Level" */
  char **names;       /* the levels without namespaces, NULL-terminated */
  char **name_spaces; /* each level's namespace or NULL, as many as names */
  char *json;         /* ,"topic":"..." */
};

/* The event's keys follow it in the same block. */
struct DeclaredEvent {
  int id;
  guint key_count;
  Topic *topic;
};

KeyState *keys_of (DeclaredEvent *event) { return reinterpret_cast<KeyState *> (event + 1); }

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

/* A copy in the declaration's chunk, freed with it; NULL for NULL. */
char *chunk_copy (GStringChunk *strings, const char *text)
{
  return text != nullptr ? g_string_chunk_insert (strings, text) : nullptr;
}

Key *key_new (GStringChunk *strings, const char *name, int type)
{
  Key *key = g_new0 (Key, 1);
  key->name = chunk_copy (strings, name);
  key->type = type;
  return key;
}

void key_free (gpointer data)
{
  Key *key = static_cast<Key *> (data);
  if (key->tags != nullptr)
    g_ptr_array_unref (key->tags);
  g_free (key);
}

guint key_tag_count (const Key *key) { return key->tags != nullptr ? key->tags->len : 0; }

/* Reads the value behind address in the key's type. */
void key_store_value (GStringChunk *strings, Key *key, gconstpointer address)
{
  if (key->type == EVENT_VALUE_STRING) {
    key->text = chunk_copy (strings, static_cast<const char *> (address));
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

/* "topic0", "topic1", ...: the levels of the event's topic, not keys of its payload. The level is
 * the number when it is written as the level's own name would be ("topic01" is a topic key of no
 * level). */
gboolean name_is_topic (const char *name, int *level)
{
  *level = -1;
  if (!g_str_has_prefix (name, "topic"))
    return FALSE;
  const char *digits = name + strlen ("topic");
  if (*digits == '\0')
    return FALSE;
  for (const char *p = digits; *p != '\0'; p++)
    if (!g_ascii_isdigit (*p))
      return FALSE;
  if ((digits[0] != '0' || digits[1] == '\0') && strlen (digits) < 9)
    *level = static_cast<int> (g_ascii_strtoll (digits, nullptr, 10));
  return TRUE;
}

gboolean key_has_tag (const Key *key, const char *tag)
{
  for (guint i = 0; i < key_tag_count (key); i++)
    if (g_strcmp0 (static_cast<const char *> (key->tags->pdata[i]), tag) == 0)
      return TRUE;
  return FALSE;
}

/* Appends for the records' hot path: a copy when the line has room, GString otherwise. */
inline void put_len (GString *out, const char *text, gsize length)
{
  if (G_LIKELY (out->len + length < out->allocated_len)) {
    memcpy (out->str + out->len, text, length);
    out->len += length;
    out->str[out->len] = '\0';
  } else
    g_string_append_len (out, text, static_cast<gssize> (length));
}

inline void put (GString *out, const char *text) { put_len (out, text, strlen (text)); }

void json_append_string (GString *out, const char *text)
{
  static const char hex[] = "0123456789abcdef";
  g_string_append_c (out, '"');
  const char *p = text;
  while (*p != '\0') {
    const char *run = p;
    while (static_cast<unsigned char> (*p) >= 0x20 && static_cast<unsigned char> (*p) < 0x7f && *p != '"' &&
           *p != '\\')
      p++;
    if (p > run)
      put_len (out, run, static_cast<gsize> (p - run));
    unsigned char c = static_cast<unsigned char> (*p);
    if (c == '\0')
      break;
    if (c == '"' || c == '\\') {
      g_string_append_c (out, '\\');
      g_string_append_c (out, static_cast<char> (c));
      p++;
    } else if (c == '\n') {
      put (out, "\\n");
      p++;
    } else if (c == '\r') {
      put (out, "\\r");
      p++;
    } else if (c == '\t') {
      put (out, "\\t");
      p++;
    } else if (c < 0x20 || c == 0x7f) {
      put (out, "\\u00");
      g_string_append_c (out, hex[c >> 4]);
      g_string_append_c (out, hex[c & 0xf]);
      p++;
    } else {
      /* A multi-byte sequence: kept if it is valid UTF-8, else one replacement character. */
      gunichar character = g_utf8_get_char_validated (p, -1);
      if (character < 0x110000) {
        int length = g_utf8_skip[c];
        put_len (out, p, static_cast<gsize> (length));
        p += length;
      } else {
        put (out, "\\ufffd");
        p++;
      }
    }
  }
  g_string_append_c (out, '"');
}

void json_append_int (GString *out, gint64 value)
{
  char digits[24];
  char *end = digits + sizeof digits;
  char *p = end;
  guint64 magnitude = value < 0 ? -static_cast<guint64> (value) : static_cast<guint64> (value);
  do {
    *--p = static_cast<char> ('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0)
    *--p = '-';
  put_len (out, p, static_cast<gsize> (end - p));
}

void json_append_value (GString *out, const EventItem &item)
{
  if (!item.has_value)
    put (out, "null");
  else if (item.type == EVENT_VALUE_STRING)
    json_append_string (out, item.text);
  else if (item.type == EVENT_VALUE_BOOL)
    put (out, item.number != 0 ? "true" : "false");
  else
    json_append_int (out, item.number);
}

void declared_event_free (EventProducer *producer, DeclaredEvent *event);

} // namespace

struct _EventDeclaration {
  GPtrArray *keys;       /* Key * */
  GStringChunk *strings; /* every string of the keys: one block for a whole declaration */
};

struct _EventValueRequest {
  EventProducer *producer;
  KeyState *key; /* the declared event's own key: the answer is stored in it */
  gboolean answered;
};

struct _EventProducer {
  GOutputStream *output;
  EventFormat format;
  int next_id;
  GHashTable *events;  /* GINT_TO_POINTER (id) -> DeclaredEvent *, freed by us */
  GHashTable *strings; /* text -> SharedString * */
  GHashTable *layouts; /* signature -> KeyLayout * */
  GHashTable *topics;  /* signature -> Topic * */
  GString *signature;  /* the one being made */
  /* The last declaration's key layouts, level texts and topic, each held: declarations come in runs
   * of one shape, and a match here spares making and looking up a signature. */
  KeyLayout *recent_layouts[kRecentKeys];
  const char *recent_texts[kRecentKeys];
  Topic *recent_topic;
  EventWriteFailedFunc write_failed;
  gpointer write_failed_data;
  EventSinkFunc sink;
  gpointer sink_data;
  GArray *items;         /* EventItem: the Source items, then the Data items of a record */
  GString *pending;      /* records not written yet */
  GSource *flush_source; /* while attached to a main context */
  gboolean flushing;
  GCancellable *cancellable; /* ends a write that waits for the output */
  guint64 dropped;           /* records lost to it */
  EventClock clock;
};

/* ---- declarations ---- */

/* No flag has a meaning in this event system: they are accepted and ignored. */
EventDeclaration *event_declaration_new (int)
{
  EventDeclaration *declaration = g_new0 (EventDeclaration, 1);
  declaration->keys = g_ptr_array_new_with_free_func (key_free);
  declaration->strings = g_string_chunk_new (256);
  return declaration;
}

void event_declaration_free (EventDeclaration *declaration)
{
  if (declaration == nullptr)
    return;
  g_ptr_array_unref (declaration->keys);
  g_string_chunk_free (declaration->strings);
  g_free (declaration);
}

namespace {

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
  Key *added = key_new (declaration->strings, key, type);
  g_ptr_array_add (declaration->keys, added);
  return added;
}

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
  g_return_if_fail (value != nullptr);
  Key *added = declaration_add (declaration, key, type);
  if (added != nullptr)
    key_store_value (declaration->strings, added, value);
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
  found->key_nice_name = chunk_copy (declaration->strings, key_nice_name);
  found->value_nice_name = chunk_copy (declaration->strings, value_nice_name);
}

void event_declaration_set_name_space (EventDeclaration *declaration, const char *key, const char *name_space)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  found->name_space = chunk_copy (declaration->strings, name_space);
}

void event_declaration_add_key_tag (EventDeclaration *declaration, const char *key, const char *tag)
{
  g_return_if_fail (tag != nullptr);
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  if (found->tags == nullptr)
    found->tags = g_ptr_array_new ();
  g_ptr_array_add (found->tags, chunk_copy (declaration->strings, tag));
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

/* ---- what declared events share ---- */

namespace {

/* "name": for a member. */
void json_append_member (GString *out, const char *name)
{
  json_append_string (out, name);
  g_string_append_c (out, ':');
}

void json_append_optional (GString *out, const char *member, const char *text)
{
  if (text == nullptr)
    return;
  g_string_append_c (out, ',');
  json_append_member (out, member);
  json_append_string (out, text);
}

struct SharedString {
  guint refs;
  char *json;   /* the text as a JSON string, made when first asked for */
  char text[1]; /* and the rest of it */
};

void shared_string_free (gpointer data)
{
  g_free (static_cast<SharedString *> (data)->json);
  g_free (data);
}

SharedString *shared_of (const char *text)
{
  return reinterpret_cast<SharedString *> (const_cast<char *> (text) - offsetof (SharedString, text));
}

/* A shared string as JSON, made once. */
void json_append_shared (GString *out, const char *text)
{
  SharedString *shared = shared_of (text);
  if (shared->json == nullptr) {
    GString *json = g_string_new (nullptr);
    json_append_string (json, text);
    shared->json = g_string_free (json, FALSE);
  }
  put (out, shared->json);
}

/* The one copy of text, counted; NULL for NULL. */
const char *shared_ref (EventProducer *producer, const char *text)
{
  if (text == nullptr)
    return nullptr;
  SharedString *shared = static_cast<SharedString *> (g_hash_table_lookup (producer->strings, text));
  if (shared == nullptr) {
    gsize length = strlen (text);
    shared = static_cast<SharedString *> (g_malloc (offsetof (SharedString, text) + length + 1));
    shared->refs = 0;
    shared->json = nullptr;
    memcpy (shared->text, text, length + 1);
    g_hash_table_insert (producer->strings, shared->text, shared);
  }
  shared->refs++;
  return shared->text;
}

/* Another count on a shared string; NULL for NULL. */
const char *shared_ref_again (const char *text)
{
  if (text != nullptr)
    shared_of (text)->refs++;
  return text;
}

void shared_unref (EventProducer *producer, const char *text)
{
  if (text == nullptr)
    return;
  SharedString *shared = shared_of (text);
  if (--shared->refs == 0)
    g_hash_table_remove (producer->strings, text); /* frees it */
}

/* A field of a signature: NULL and "" differ, and no text can stand for two fields. */
void signature_add (GString *signature, const char *text)
{
  if (text == nullptr) {
    g_string_append_c (signature, '-');
    return;
  }
  json_append_int (signature, static_cast<gint64> (strlen (text)));
  g_string_append_c (signature, ':');
  g_string_append (signature, text);
}

KeyLayout *layout_ref (EventProducer *producer, const Key *key)
{
  GString *signature = producer->signature;
  g_string_truncate (signature, 0);
  signature_add (signature, key->name);
  json_append_int (signature, key->type);
  signature_add (signature, key->key_nice_name);
  signature_add (signature, key->name_space);
  for (guint i = 0; i < key_tag_count (key); i++)
    signature_add (signature, static_cast<const char *> (key->tags->pdata[i]));
  KeyLayout *layout = static_cast<KeyLayout *> (g_hash_table_lookup (producer->layouts, signature->str));
  if (layout == nullptr) {
    layout = g_new0 (KeyLayout, 1);
    layout->signature = g_strndup (signature->str, signature->len);
    layout->name = g_strdup (key->name);
    layout->type = key->type;
    layout->key_nice_name = g_strdup (key->key_nice_name);
    layout->name_space = g_strdup (key->name_space);
    GString *json = g_string_new (nullptr);
    json_append_string (json, key->name);
    g_string_append_c (json, ':');
    layout->json_member = g_strdup (json->str);
    g_string_append (json, "{\"type\":\"");
    g_string_append (json, type_name (key->type));
    g_string_append (json, "\",\"value\":");
    layout->json_key = g_strdup (json->str);
    g_string_truncate (json, 0);
    json_append_optional (json, "key_nice_name", key->key_nice_name);
    layout->json_nice = g_strdup (json->str);
    g_string_truncate (json, 0);
    json_append_optional (json, "namespace", key->name_space);
    if (key_tag_count (key) > 0) {
      g_string_append (json, ",\"tags\":[");
      for (guint i = 0; i < key_tag_count (key); i++) {
        if (i > 0)
          g_string_append_c (json, ',');
        json_append_string (json, static_cast<const char *> (key->tags->pdata[i]));
      }
      g_string_append_c (json, ']');
    }
    layout->json_declared = g_string_free (json, FALSE);
    layout->tags = g_new0 (char *, key_tag_count (key) + 1);
    for (guint i = 0; i < key_tag_count (key); i++)
      layout->tags[i] = g_strdup (static_cast<const char *> (key->tags->pdata[i]));
    layout->is_topic = name_is_topic (key->name, &layout->topic_level);
    layout->is_source = key_has_tag (key, kTagSource);
    layout->is_data = !layout->is_source && key_has_tag (key, kTagData);
    g_hash_table_insert (producer->layouts, layout->signature, layout);
  }
  layout->refs++;
  return layout;
}

void layout_unref (EventProducer *producer, KeyLayout *layout)
{
  if (--layout->refs > 0)
    return;
  g_hash_table_remove (producer->layouts, layout->signature);
  g_free (layout->signature);
  g_free (layout->name);
  g_free (layout->key_nice_name);
  g_free (layout->name_space);
  g_free (layout->json_member);
  g_free (layout->json_key);
  g_free (layout->json_nice);
  g_free (layout->json_declared);
  g_strfreev (layout->tags);
  g_free (layout);
}

const KeyState *topic_level (DeclaredEvent *event, int level)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++)
    if (keys[i].layout->topic_level == level)
      return &keys[i];
  return nullptr;
}

const char *level_text (const KeyState *key)
{
  return value_is_text (key) && key->value.text != nullptr ? key->value.text : "";
}

void topic_unref (EventProducer *producer, Topic *topic)
{
  if (topic == nullptr || --topic->refs > 0)
    return;
  g_hash_table_remove (producer->topics, topic->signature);
  g_free (topic->signature);
  g_free (topic->text);
  /* A level's namespace may be NULL: the names say how many there are. */
  for (guint level = 0; topic->names[level] != nullptr; level++)
    g_free (topic->name_spaces[level]);
  g_free (topic->name_spaces);
  g_strfreev (topic->names);
  g_free (topic->json);
  g_free (topic);
}

/* Whether the event's topic levels are those of topic. */
gboolean topic_matches (const Topic *topic, DeclaredEvent *event)
{
  if (topic == nullptr)
    return FALSE;
  int level = 0;
  for (const KeyState *key; (key = topic_level (event, level)) != nullptr; level++)
    if (topic->names[level] == nullptr || strcmp (topic->names[level], level_text (key)) != 0 ||
        g_strcmp0 (topic->name_spaces[level], key->layout->name_space) != 0)
      return FALSE;
  return topic->names[level] == nullptr;
}

/* The topic from "topic0", "topic1", ... as "ns:Level/ns:Level", shared with every event that has
 * the same. */
void make_topic (EventProducer *producer, DeclaredEvent *event)
{
  if (topic_matches (producer->recent_topic, event)) {
    producer->recent_topic->refs++;
    topic_unref (producer, event->topic);
    event->topic = producer->recent_topic;
    return;
  }
  GString *signature = producer->signature;
  g_string_truncate (signature, 0);
  int levels = 0;
  for (const KeyState *key; (key = topic_level (event, levels)) != nullptr; levels++) {
    signature_add (signature, key->layout->name_space);
    signature_add (signature, level_text (key));
  }
  Topic *topic = static_cast<Topic *> (g_hash_table_lookup (producer->topics, signature->str));
  if (topic == nullptr) {
    topic = g_new0 (Topic, 1);
    topic->signature = g_strndup (signature->str, signature->len);
    GString *text = g_string_new (nullptr);
    topic->names = g_new0 (char *, levels + 1);
    topic->name_spaces = g_new0 (char *, levels + 1);
    for (int level = 0; level < levels; level++) {
      const KeyState *key = topic_level (event, level);
      if (level > 0)
        g_string_append_c (text, '/');
      if (key->layout->name_space != nullptr) {
        g_string_append (text, key->layout->name_space);
        g_string_append_c (text, ':');
      }
      g_string_append (text, level_text (key));
      topic->names[level] = g_strdup (level_text (key));
      topic->name_spaces[level] = g_strdup (key->layout->name_space);
    }
    topic->text = g_string_free (text, FALSE);
    GString *json = g_string_new (",\"topic\":");
    json_append_string (json, topic->text);
    topic->json = g_string_free (json, FALSE);
    g_hash_table_insert (producer->topics, topic->signature, topic);
  }
  topic->refs++;
  topic_unref (producer, event->topic);
  event->topic = topic;
  topic->refs++;
  topic_unref (producer, producer->recent_topic);
  producer->recent_topic = topic;
}

/* Reads the value behind address in the key's type. */
void state_store_value (EventProducer *producer, KeyState *key, gconstpointer address)
{
  if (value_is_text (key)) {
    const char *text = shared_ref (producer, static_cast<const char *> (address));
    shared_unref (producer, key->value.text);
    key->value.text = text;
    return;
  }
  if (key->layout->type == EVENT_VALUE_BOOL)
    key->value.n.number = *static_cast<const gint32 *> (address) != 0;
  else
    key->value.n.number = *static_cast<const gint32 *> (address);
  key->value.n.present = TRUE;
}

gboolean layout_matches (const KeyLayout *layout, const Key *key)
{
  if (layout->type != key->type || strcmp (layout->name, key->name) != 0 ||
      g_strcmp0 (layout->key_nice_name, key->key_nice_name) != 0 ||
      g_strcmp0 (layout->name_space, key->name_space) != 0)
    return FALSE;
  guint i = 0;
  for (; layout->tags[i] != nullptr; i++)
    if (i >= key_tag_count (key) ||
        strcmp (layout->tags[i], static_cast<const char *> (key->tags->pdata[i])) != 0)
      return FALSE;
  return i == key_tag_count (key);
}

/* The layout of the key at position i, the last declaration's one if it matches. */
KeyLayout *recent_layout (EventProducer *producer, guint i, const Key *key)
{
  if (i >= kRecentKeys)
    return layout_ref (producer, key);
  KeyLayout *layout = producer->recent_layouts[i];
  if (layout != nullptr && layout_matches (layout, key)) {
    layout->refs++;
    return layout;
  }
  layout = layout_ref (producer, key);
  layout->refs++;
  if (producer->recent_layouts[i] != nullptr)
    layout_unref (producer, producer->recent_layouts[i]);
  producer->recent_layouts[i] = layout;
  return layout;
}

/* The shared copy of the text of the key at position i, the last declaration's one if equal. */
const char *recent_text (EventProducer *producer, guint i, const char *text)
{
  if (i >= kRecentKeys || text == nullptr)
    return shared_ref (producer, text);
  const char *recent = producer->recent_texts[i];
  if (recent != nullptr && strcmp (recent, text) == 0)
    return shared_ref_again (recent);
  const char *shared = shared_ref (producer, text);
  shared_unref (producer, recent);
  producer->recent_texts[i] = shared_ref_again (shared);
  return shared;
}

DeclaredEvent *declared_event_new (EventProducer *producer, int id, GPtrArray *declared)
{
  DeclaredEvent *event =
      static_cast<DeclaredEvent *> (g_malloc0 (sizeof (DeclaredEvent) + declared->len * sizeof (KeyState)));
  event->id = id;
  event->key_count = declared->len;
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < declared->len; i++) {
    const Key *key = static_cast<const Key *> (declared->pdata[i]);
    KeyState &state = keys[i];
    state.layout = recent_layout (producer, i, key);
    if (value_is_text (&state)) {
      state.value.text = recent_text (producer, i, key->text);
      state.declared.text = shared_ref (producer, state.value.text);
    } else {
      state.value.n = {key->number, key->has_value};
      state.declared = state.value;
    }
    state.value_nice_name = shared_ref (producer, key->value_nice_name);
    state.callback = key->callback;
    state.callback_data = key->callback_data;
  }
  make_topic (producer, event);
  return event;
}

void declared_event_free (EventProducer *producer, DeclaredEvent *event)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++) {
    if (value_is_text (&keys[i])) {
      shared_unref (producer, keys[i].value.text);
      shared_unref (producer, keys[i].declared.text);
    }
    shared_unref (producer, keys[i].value_nice_name);
    layout_unref (producer, keys[i].layout);
  }
  topic_unref (producer, event->topic);
  g_free (event);
}

KeyState *event_key (DeclaredEvent *event, const char *name)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++)
    if (strcmp (keys[i].layout->name, name) == 0)
      return &keys[i];
  return nullptr;
}

/* The value nice name names the declared value: once an update changes the value it no longer
 * applies. A key declared without a value is named whatever its value. */
const char *state_value_name (const KeyState *key)
{
  if (key->value_nice_name == nullptr || !has_declared_value (key))
    return key->value_nice_name;
  if (!has_value (key))
    return nullptr;
  if (value_is_text (key))
    return g_strcmp0 (key->value.text, key->declared.text) == 0 ? key->value_nice_name : nullptr;
  return key->value.n.number == key->declared.n.number ? key->value_nice_name : nullptr;
}

EventItem item_of (const KeyState *key)
{
  gboolean text = value_is_text (key);
  return {key->layout->name,
          key->layout->type,
          has_value (key),
          text ? 0 : key->value.n.number,
          text ? key->value.text : nullptr,
          state_value_name (key)};
}

} // namespace

gboolean event_set_value (EventValueRequest *request, const char *key, gconstpointer value)
{
  g_return_val_if_fail (request != nullptr, FALSE);
  if (value == nullptr || g_strcmp0 (key, request->key->layout->name) != 0)
    return FALSE;
  state_store_value (request->producer, request->key, value);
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
void refresh_values (EventProducer *producer, DeclaredEvent *event)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++) {
    KeyState *key = &keys[i];
    if (key->callback == nullptr)
      continue;
    EventValueRequest request = {producer, key, FALSE};
    (void) key->callback (&request, key->callback_data);
  }
}

/* "name":{"type":...,"value":...} with the declaration's metadata if asked for; all but the value
 * and its nice name made once per kind of key. */
void json_append_key (GString *out, const KeyState *key, gboolean with_metadata)
{
  const KeyLayout *layout = key->layout;
  put (out, layout->json_key);
  json_append_value (out, item_of (key));
  if (with_metadata) {
    put (out, layout->json_nice);
    if (key->value_nice_name != nullptr) {
      put (out, ",\"value_nice_name\":");
      json_append_shared (out, key->value_nice_name);
    }
    put (out, layout->json_declared);
  }
  put_len (out, "}", 1);
}

/* ,"member":{"name":value,...} over the event's Source or Data keys. */
void json_append_items (GString *out, const char *member, DeclaredEvent *event, gboolean source)
{
  put (out, member);
  KeyState *keys = keys_of (event);
  gboolean first = TRUE;
  for (guint i = 0; i < event->key_count; i++) {
    const KeyState *key = &keys[i];
    if (!(source ? key->layout->is_source : key->layout->is_data))
      continue;
    if (!first)
      put_len (out, ",", 1);
    first = FALSE;
    put (out, key->layout->json_member);
    json_append_value (out, item_of (key));
  }
  put_len (out, "}", 1);
}

/* Appends the record to line: the topic, key names and metadata as made once, the id, time and
 * values written now. listed: what "keys" lists. */
void json_record (const EventRecord &view, DeclaredEvent *event, gint64 monotonic, KeyState *const *listed,
                  guint listed_count, gboolean with_metadata, GString *line)
{
  put (line, "{\"event\":\"");
  put (line, view.record);
  put (line, "\",\"operation\":\"");
  put (line, event_operation_name (view.operation));
  put (line, "\",\"id\":");
  json_append_int (line, view.id);
  put (line, event->topic->json);
  put (line, ",\"time\":\"");
  put (line, view.time);
  put (line, "\",\"monotonic_us\":");
  json_append_int (line, monotonic);
  json_append_items (line, ",\"source\":{", event, TRUE);
  json_append_items (line, ",\"data\":{", event, FALSE);
  gboolean named = FALSE;
  KeyState *keys = keys_of (event);
  for (int pass = 0; pass < 2; pass++)
    for (guint i = 0; i < event->key_count; i++) {
      const KeyState *key = &keys[i];
      if (pass == 0 ? !key->layout->is_source : !key->layout->is_data)
        continue;
      const char *nice = state_value_name (key);
      if (nice == nullptr)
        continue;
      put (line, named ? "," : ",\"value_nice_names\":{");
      named = TRUE;
      put (line, key->layout->json_member);
      json_append_shared (line, nice);
    }
  if (named)
    put_len (line, "}", 1);
  put (line, ",\"keys\":{");
  gboolean first = TRUE;
  for (guint i = 0; i < listed_count; i++) {
    const KeyState *key = listed[i];
    if (key->layout->is_topic)
      continue;
    if (!first)
      put_len (line, ",", 1);
    first = FALSE;
    json_append_key (line, key, with_metadata);
  }
  put (line, "}}");
}

/* Strings are quoted and escaped, so that a value from outside cannot break the line. */
void text_append_quoted (GString *line, const char *text)
{
  g_autofree char *escaped = g_strescape (text, nullptr);
  g_string_append_printf (line, "\"%s\"", escaped);
}

/* name=value, then ("nice name") where the declaration names the value. */
void text_append_item (GString *line, const EventItem &item)
{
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
void text_record (const EventRecord &view, KeyState *const *listed, guint listed_count, GString *line)
{
  g_string_append_printf (line, "%s %s %s #%d %s", view.time, view.record,
                          event_operation_name (view.operation), view.id, view.topic);
  for (guint i = 0; i < view.source_count; i++)
    text_append_item (line, view.source[i]);
  for (guint i = 0; i < view.data_count; i++)
    text_append_item (line, view.data[i]);
  for (guint i = 0; i < listed_count; i++) {
    const KeyLayout *layout = listed[i]->layout;
    if (!layout->is_topic && !layout->is_source && !layout->is_data)
      text_append_item (line, item_of (listed[i]));
  }
}

/* What an attached producer keeps before it writes without waiting for the loop: a snapshot of
 * many events, or a long run of signals in one iteration, goes out in pieces of this size. */
constexpr gsize kPendingLimit = 64 * 1024;

enum class Destination { OUTPUT_AND_SINK, SINK };

/* listed: what the record's "keys" lists; the Source and Data items are always all of them. */
void write_record (EventProducer *producer, Record record, DeclaredEvent *event, KeyState *const *listed,
                   guint listed_count, Destination destination = Destination::OUTPUT_AND_SINK)
{
  char time[EVENT_CLOCK_TEXT_SIZE];
  event_clock_format (&producer->clock, g_get_real_time (), time);

  /* The items one by one only for those that read them: the text form and the sink. */
  GArray *items = producer->items;
  g_array_set_size (items, 0);
  guint source_count = 0;
  if (producer->sink != nullptr || producer->format == EVENT_FORMAT_TEXT) {
    KeyState *keys = keys_of (event);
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
  const EventItem *first = reinterpret_cast<const EventItem *> (items->data);
  const EventRecord view = {record_name (record),
                            record_operation (record),
                            event->id,
                            event->topic->text,
                            event->topic->names,
                            time,
                            first,
                            source_count,
                            first + source_count,
                            items->len - source_count};

  if (destination == Destination::OUTPUT_AND_SINK && producer->output != nullptr) {
    /* Straight after the records already waiting. */
    GString *pending = producer->pending;
    if (producer->format == EVENT_FORMAT_JSON)
      json_record (view, event, g_get_monotonic_time (), listed, listed_count, record == Record::DECLARE,
                   pending);
    else
      text_record (view, listed, listed_count, pending);
    g_string_append_c (pending, '\n');
    if (producer->flush_source == nullptr || pending->len >= kPendingLimit)
      event_producer_flush (producer);
  }
  if (producer->sink != nullptr)
    producer->sink (&view, producer->sink_data);
}

/* Every key of the event, for the records that list them all. */
void write_whole_record (EventProducer *producer, Record record, DeclaredEvent *event,
                         Destination destination = Destination::OUTPUT_AND_SINK)
{
  KeyState *stack[32];
  g_autofree KeyState **heap =
      event->key_count > G_N_ELEMENTS (stack) ? g_new (KeyState *, event->key_count) : nullptr;
  KeyState **listed = heap != nullptr ? heap : stack;
  for (guint i = 0; i < event->key_count; i++)
    listed[i] = &keys_of (event)[i];
  write_record (producer, record, event, listed, event->key_count, destination);
}

DeclaredEvent *producer_lookup (EventProducer *producer, int id)
{
  return static_cast<DeclaredEvent *> (g_hash_table_lookup (producer->events, GINT_TO_POINTER (id)));
}

} // namespace

/* ---- producers ---- */

int event_compare_int_pointers (gconstpointer a, gconstpointer b)
{
  int left = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (a));
  int right = GPOINTER_TO_INT (*static_cast<const gconstpointer *> (b));
  return (left > right) - (left < right);
}

void event_clock_format (EventClock *clock, gint64 real_time_us, char text[EVENT_CLOCK_TEXT_SIZE])
{
  gint64 second = real_time_us / G_USEC_PER_SEC;
  if (!clock->valid || second != clock->second) {
    g_autoptr (GDateTime) date = g_date_time_new_from_unix_utc (second);
    g_autofree char *prefix = g_date_time_format (date, "%Y-%m-%dT%H:%M:%S");
    g_strlcpy (clock->prefix, prefix, sizeof clock->prefix);
    clock->second = second;
    clock->valid = TRUE;
  }
  /* Once per record: the microseconds by hand, not through printf. */
  gsize length = strnlen (clock->prefix, EVENT_CLOCK_TEXT_SIZE - 9);
  memcpy (text, clock->prefix, length);
  int micro = static_cast<int> (real_time_us % G_USEC_PER_SEC);
  text[length] = '.';
  for (int i = 6; i >= 1; i--, micro /= 10)
    text[length + i] = static_cast<char> ('0' + micro % 10);
  text[length + 7] = 'Z';
  text[length + 8] = '\0';
}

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
  GSource source;
  EventProducer *producer;
};

gboolean flush_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  event_producer_flush (reinterpret_cast<FlushSource *> (source)->producer);
  return FALSE;
}

gboolean flush_dispatch (GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs flush_source_funcs = {flush_prepare, nullptr, flush_dispatch, nullptr, nullptr, nullptr};

EventProducer *event_producer_new (GOutputStream *output, EventFormat format)
{
  g_return_val_if_fail (output == nullptr || G_IS_OUTPUT_STREAM (output), nullptr);
  EventProducer *producer = g_new0 (EventProducer, 1);
  producer->output = output != nullptr ? static_cast<GOutputStream *> (g_object_ref (output)) : nullptr;
  producer->format = format;
  producer->next_id = 1;
  producer->items = g_array_new (FALSE, FALSE, sizeof (EventItem));
  producer->pending = g_string_sized_new (kPendingLimit);
  producer->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  producer->strings = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, shared_string_free);
  producer->layouts = g_hash_table_new (g_str_hash, g_str_equal);
  producer->topics = g_hash_table_new (g_str_hash, g_str_equal);
  producer->signature = g_string_sized_new (256);
  return producer;
}

void event_producer_free (EventProducer *producer)
{
  if (producer == nullptr)
    return;
  event_producer_flush (producer);
  if (producer->flush_source != nullptr) {
    g_source_destroy (producer->flush_source);
    g_clear_pointer (&producer->flush_source, g_source_unref);
  }
  GHashTableIter iter;
  gpointer event;
  g_hash_table_iter_init (&iter, producer->events);
  while (g_hash_table_iter_next (&iter, nullptr, &event)) {
    g_hash_table_iter_steal (&iter);
    declared_event_free (producer, static_cast<DeclaredEvent *> (event));
  }
  for (guint i = 0; i < kRecentKeys; i++) {
    if (producer->recent_layouts[i] != nullptr)
      layout_unref (producer, producer->recent_layouts[i]);
    shared_unref (producer, producer->recent_texts[i]);
  }
  topic_unref (producer, producer->recent_topic);
  g_clear_pointer (&producer->events, g_hash_table_unref);
  g_clear_pointer (&producer->strings, g_hash_table_unref);
  g_clear_pointer (&producer->layouts, g_hash_table_unref);
  g_clear_pointer (&producer->topics, g_hash_table_unref);
  g_string_free (producer->signature, TRUE);
  g_clear_object (&producer->output);
  g_clear_object (&producer->cancellable);
  g_array_unref (producer->items);
  g_string_free (producer->pending, TRUE);
  g_free (producer);
}
void event_producer_set_output (EventProducer *producer, GOutputStream *output, EventFormat format)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (output == nullptr || G_IS_OUTPUT_STREAM (output));
  event_producer_flush (producer);
  if (output != nullptr)
    g_object_ref (output);
  g_clear_object (&producer->output);
  producer->output = output;
  producer->format = format;
}

void event_producer_attach (EventProducer *producer, GMainContext *context)
{
  g_return_if_fail (producer != nullptr);
  g_return_if_fail (producer->flush_source == nullptr);
  GSource *source = g_source_new (&flush_source_funcs, sizeof (FlushSource));
  reinterpret_cast<FlushSource *> (source)->producer = producer;
  g_source_set_priority (source, G_MININT);
  g_source_set_static_name (source, "event records");
  (void) g_source_attach (source, context);
  producer->flush_source = source;
}

gboolean event_producer_flush_quietly (EventProducer *producer, GError **error)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  /* A failure logged by event_producer_flush may come back here through a log writer that flushes
   * records first. */
  if (producer->pending->len == 0 || producer->flushing)
    return TRUE;
  producer->flushing = TRUE;
  g_autoptr (GError) local = nullptr;
  gboolean written =
      g_output_stream_write_all (producer->output, producer->pending->str, producer->pending->len, nullptr,
                                 producer->cancellable, &local) &&
      g_output_stream_flush (producer->output, producer->cancellable, &local);
  if (!written && g_error_matches (local, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    for (gsize i = 0; i < producer->pending->len; i++)
      producer->dropped += producer->pending->str[i] == '\n';
    written = TRUE;
  }
  g_string_truncate (producer->pending, 0);
  if (!written && producer->write_failed != nullptr)
    producer->write_failed (producer->write_failed_data);
  producer->flushing = FALSE;
  if (!written)
    g_propagate_error (error, g_steal_pointer (&local));
  return written;
}

void event_producer_flush (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  g_autoptr (GError) error = nullptr;
  if (!event_producer_flush_quietly (producer, &error))
    g_warning ("Could not write event record: %s", error->message);
}

void event_producer_set_cancellable (EventProducer *producer, GCancellable *cancellable)
{
  g_return_if_fail (producer != nullptr);
  if (cancellable != nullptr)
    g_object_ref (cancellable);
  g_clear_object (&producer->cancellable);
  producer->cancellable = cancellable;
}

guint64 event_producer_dropped (EventProducer *producer)
{
  g_return_val_if_fail (producer != nullptr, 0);
  return producer->dropped;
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

  DeclaredEvent *event = declared_event_new (producer, producer->next_id++, declaration->keys);
  g_hash_table_insert (producer->events, GINT_TO_POINTER (event->id), event);
  refresh_values (producer, event);
  write_whole_record (producer, Record::DECLARE, event);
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
  KeyState **updated = heap != nullptr ? heap : stack;
  guint updated_count = 0;
  gboolean topic_changed = FALSE;
  for (GList *item = values; item != nullptr; item = item->next->next) {
    KeyState *key = event_key (event, static_cast<const char *> (item->data));
    state_store_value (producer, key, item->next->data);
    topic_changed = topic_changed || key->layout->is_topic;
    guint i = 0;
    while (i < updated_count && updated[i] != key)
      i++;
    if (i == updated_count)
      updated[updated_count++] = key;
  }
  /* The plugins here never update a topic level, but the contract lets them: the topic follows. */
  if (topic_changed)
    make_topic (producer, event);
  write_record (producer, Record::UPDATE, event, updated, updated_count);
  return TRUE;
}

gboolean event_producer_withdraw (EventProducer *producer, int id)
{
  g_return_val_if_fail (producer != nullptr, FALSE);
  DeclaredEvent *event = producer_lookup (producer, id);
  if (event == nullptr)
    return FALSE;
  write_whole_record (producer, Record::WITHDRAW, event);
  (void) g_hash_table_steal (producer->events, GINT_TO_POINTER (id));
  declared_event_free (producer, event);
  return TRUE;
}

namespace {

void snapshot (EventProducer *producer, Destination destination)
{
  guint count = 0;
  g_autofree gpointer *ids = g_hash_table_get_keys_as_array (producer->events, &count);
  qsort (ids, count, sizeof (gpointer), event_compare_int_pointers);
  for (guint i = 0; i < count; i++) {
    /* A value callback may withdraw events while the snapshot runs. */
    DeclaredEvent *event = producer_lookup (producer, GPOINTER_TO_INT (ids[i]));
    if (event == nullptr)
      continue;
    refresh_values (producer, event);
    write_whole_record (producer, Record::SNAPSHOT, event, destination);
  }
}

} // namespace
void event_producer_snapshot (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  snapshot (producer, Destination::OUTPUT_AND_SINK);
}

void event_producer_set_sink (EventProducer *producer, EventSinkFunc func, gpointer user_data)
{
  g_return_if_fail (producer != nullptr);
  producer->sink = func;
  producer->sink_data = user_data;
}

void event_producer_replay_to_sink (EventProducer *producer)
{
  g_return_if_fail (producer != nullptr);
  if (producer->sink != nullptr)
    snapshot (producer, Destination::SINK);
}

void event_json_append_string (GString *out, const char *text)
{
  g_return_if_fail (out != nullptr && text != nullptr);
  json_append_string (out, text);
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
