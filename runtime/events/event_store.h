/* What declared events have in common, kept once per producer: key layouts with their JSON made once,
 * topics and shared strings; and the declared events themselves, which hold only their values. */
#pragma once

#include "declaration.h"
#include "event_producer.h"
#include "json_text.h"

#include <cstddef>
#include <cstring>

/* Keys of a declaration that the store remembers from the last one. */
constexpr guint kRecentKeys = 16;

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

/* One key of a declared event: its values; strings are the store's shared ones. Kept small: an
 * event holds one per key. */
struct KeyState {
  KeyLayout *layout;
  KeyValue value;
  KeyValue declared;           /* the value given at declaration, which value_nice_name names */
  const char *value_nice_name; /* shared */
  EventValueCallback callback;
  gpointer callback_data;
};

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
  gint64 changed_us; /* real time of the last change of a value */
};

struct SharedString {
  guint refs;
  char *json;   /* the text as a JSON string, made when first asked for */
  char text[1]; /* and the rest of it */
};

struct EventStore {
  GHashTable *strings; /* text -> SharedString * */
  GHashTable *layouts; /* signature -> KeyLayout * */
  GHashTable *topics;  /* signature -> Topic * */
  GString *signature;  /* the one being made */
  /* The last declaration's key layouts, level texts and topic, each held: declarations come in runs
   * of one shape, and a match here spares making and looking up a signature. */
  KeyLayout *recent_layouts[kRecentKeys];
  const char *recent_texts[kRecentKeys];
  Topic *recent_topic;
};

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

void event_store_init (EventStore *store);
/* Drops what the store holds itself; every declared event must have been freed before. */
void event_store_clear (EventStore *store);

inline KeyState *keys_of (DeclaredEvent *event) { return reinterpret_cast<KeyState *> (event + 1); }

inline gboolean value_is_text (const KeyState *key) { return key->layout->type == EVENT_VALUE_STRING; }

inline gboolean has_value (const KeyState *key)
{
  return value_is_text (key) ? key->value.text != nullptr : key->value.n.present;
}

inline gboolean has_declared_value (const KeyState *key)
{
  return value_is_text (key) ? key->declared.text != nullptr : key->declared.n.present;
}

/* ---- shared strings ---- */

inline SharedString *shared_of (const char *text)
{
  return reinterpret_cast<SharedString *> (const_cast<char *> (text) - offsetof (SharedString, text));
}

/* The one copy of text, counted; NULL for NULL. */
const char *shared_ref (EventStore *store, const char *text);

/* Another count on a shared string; NULL for NULL. */
inline const char *shared_ref_again (const char *text)
{
  if (text != nullptr)
    shared_of (text)->refs++;
  return text;
}

inline void shared_unref (EventStore *store, const char *text)
{
  if (text == nullptr)
    return;
  SharedString *shared = shared_of (text);
  if (--shared->refs == 0)
    g_hash_table_remove (store->strings, text); /* frees it */
}

/* A shared string as JSON, made once. */
inline void json_append_shared (GString *out, const char *text)
{
  SharedString *shared = shared_of (text);
  if (shared->json == nullptr) {
    GString *json = g_string_new (nullptr);
    json_append_string (json, text);
    shared->json = g_string_free (json, FALSE);
  }
  put (out, shared->json);
}

/* ---- declared events ---- */

/* A declared event of the declaration's keys, its layouts and topic shared. */
DeclaredEvent *declared_event_new (EventStore *store, int id, GPtrArray *declared);
void declared_event_free (EventStore *store, DeclaredEvent *event);

/* The topic from "topic0", "topic1", ... as "ns:Level/ns:Level", shared with every event that has
 * the same; again after an update of a level. */
void make_topic (EventStore *store, DeclaredEvent *event);

inline KeyState *event_key (DeclaredEvent *event, const char *name)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++)
    if (strcmp (keys[i].layout->name, name) == 0)
      return &keys[i];
  return nullptr;
}

/* Reads the value behind address in the key's type; TRUE when it differs from the one held. */
inline gboolean state_store_value (EventStore *store, KeyState *key, gconstpointer address)
{
  if (value_is_text (key)) {
    /* Shared strings: equal texts are one pointer. */
    const char *text = shared_ref (store, static_cast<const char *> (address));
    gboolean changed = text != key->value.text;
    shared_unref (store, key->value.text);
    key->value.text = text;
    return changed;
  }
  gint32 number = *static_cast<const gint32 *> (address);
  if (key->layout->type == EVENT_VALUE_BOOL)
    number = number != 0;
  gboolean changed = !key->value.n.present || key->value.n.number != number;
  key->value.n.number = number;
  key->value.n.present = TRUE;
  return changed;
}

/* The value nice name names the declared value: once an update changes the value it no longer
 * applies. A key declared without a value is named whatever its value. */
inline const char *state_value_name (const KeyState *key)
{
  if (key->value_nice_name == nullptr || !has_declared_value (key))
    return key->value_nice_name;
  if (!has_value (key))
    return nullptr;
  if (value_is_text (key))
    return g_strcmp0 (key->value.text, key->declared.text) == 0 ? key->value_nice_name : nullptr;
  return key->value.n.number == key->declared.n.number ? key->value_nice_name : nullptr;
}

inline EventItem item_of (const KeyState *key)
{
  gboolean text = value_is_text (key);
  return {key->layout->name,
          key->layout->type,
          has_value (key),
          text ? 0 : key->value.n.number,
          text ? key->value.text : nullptr,
          state_value_name (key),
          has_declared_value (key) && key->callback == nullptr};
}

/* Whether a key of the event has a value callback: its state can be asked for, so it is a property. */
inline gboolean event_is_property (DeclaredEvent *event)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++)
    if (keys[i].callback != nullptr)
      return TRUE;
  return FALSE;
}

#pragma GCC visibility pop
