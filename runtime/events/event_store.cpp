/* The store of what declared events share: a key layout per kind of key with its JSON made once, a
 * topic per set of levels, one counted copy of each string; a declaration of the last one's shape
 * finds them without making a signature. */
#include "event_store.h"

namespace {

/* The tags that make a key an ONVIF Source or Data item. */
constexpr const char kTagSource[] = "onvif-source";
constexpr const char kTagData[] = "onvif-data";

// A type that is neither EVENT_VALUE_INT nor EVENT_VALUE_BOOL is named "string".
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

/* "topic0", "topic1", ...: the levels of the event's topic, not keys of its payload. The level is
 * the number when it is written as the level's own name would be ("topic01" is a topic key of no
 * level). */
gboolean name_is_topic (const char *name, int *level)
{
  *level = -1;
  // The return value and the level answer separately: "topic" and "topicx" give FALSE, "topic2"
  // gives TRUE with level 2, and "topic01" gives TRUE with level -1, which no walk from level 0
  // upwards finds.
  if (!g_str_has_prefix (name, "topic"))
    return FALSE;
  const char *digits = name + strlen ("topic");
  if (*digits == '\0')
    return FALSE;
  for (const char *p = digits; *p != '\0'; p++)
    if (!g_ascii_isdigit (*p))
      return FALSE;
  // Fewer than nine digits means 99999999 at most, which fits an int; a longer number keeps level
  // -1.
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

// The text lies in the same block as the counter, so one g_free releases both; only json is an
// allocation of its own.
void shared_string_free (gpointer data)
{
  g_free (static_cast<SharedString *> (data)->json);
  g_free (data);
}

/* A field of a signature: NULL and "" differ, and no text can stand for two fields. */
void signature_add (GString *signature, const char *text)
{
  if (text == nullptr) {
    g_string_append_c (signature, '-');
    return;
  }
  // The length before the text keeps fields apart: "ab", "c" becomes "2:ab1:c" while "a", "bc"
  // becomes "1:a2:bc". NULL is "-" and the empty string "0:".
  json_append_int (signature, static_cast<gint64> (strlen (text)));
  g_string_append_c (signature, ':');
  g_string_append (signature, text);
}

// Finds the layout by its signature or builds it, and returns it with one reference for the
// caller. store->signature is scratch space that make_topic overwrites too, so its content holds
// only until the next lookup.
KeyLayout *layout_ref (EventStore *store, const Key *key)
{
  GString *signature = store->signature;
  g_string_truncate (signature, 0);
  signature_add (signature, key->name);
  json_append_int (signature, key->type);
  signature_add (signature, key->key_nice_name);
  signature_add (signature, key->name_space);
  for (guint i = 0; i < key_tag_count (key); i++)
    signature_add (signature, static_cast<const char *> (key->tags->pdata[i]));
  KeyLayout *layout = static_cast<KeyLayout *> (g_hash_table_lookup (store->layouts, signature->str));
  if (layout == nullptr) {
    layout = g_new0 (KeyLayout, 1);
    // The layout needs a copy, since the scratch buffer is reused; this copy is also the key in
    // store->layouts and must live as long as the entry.
    layout->signature = g_strndup (signature->str, signature->len);
    layout->name = g_strdup (key->name);
    layout->type = key->type;
    layout->key_nice_name = g_strdup (key->key_nice_name);
    layout->name_space = g_strdup (key->name_space);
    GString *json = g_string_new (nullptr);
    json_append_string (json, key->name);
    g_string_append_c (json, ':');
    // One buffer gives two fragments: for an int key "x", json_member is "x": and json_key goes on
    // to "x":{"type":"int","value": with the object left open for the value.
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
      // The array brings its own leading comma and is left out for a key without tags; tags a and
      // b give ,"tags":["a","b"].
      g_string_append (json, ",\"tags\":[");
      for (guint i = 0; i < key_tag_count (key); i++) {
        if (i > 0)
          g_string_append_c (json, ',');
        json_append_string (json, static_cast<const char *> (key->tags->pdata[i]));
      }
      g_string_append_c (json, ']');
    }
    layout->json_declared = g_string_free (json, FALSE);
    // The extra zeroed element ends the list, which layout_matches and g_strfreev rely on.
    layout->tags = g_new0 (char *, key_tag_count (key) + 1);
    for (guint i = 0; i < key_tag_count (key); i++)
      layout->tags[i] = g_strdup (static_cast<const char *> (key->tags->pdata[i]));
    layout->is_topic = name_is_topic (key->name, &layout->topic_level);
    layout->is_source = key_has_tag (key, kTagSource);
    // A key with both tags counts as source only, so it can't be listed twice.
    layout->is_data = !layout->is_source && key_has_tag (key, kTagData);
    g_hash_table_insert (store->layouts, layout->signature, layout);
  }
  // A new layout starts at zero, so this gives it its first reference; the entry in the table is
  // not counted.
  layout->refs++;
  return layout;
}

// Gives up one reference, and the last one frees the layout. The store's table must still exist
// then.
void layout_unref (EventStore *store, KeyLayout *layout)
{
  if (--layout->refs > 0)
    return;
  // The table's key is layout->signature itself, so the entry has to go before that string is
  // freed.
  g_hash_table_remove (store->layouts, layout->signature);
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

// Compares the same fields that layout_ref puts in the signature, tags in order included, so a
// match is the layout that a lookup would find.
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
  // The loop ends with the layout's tags, so a key with more is caught here: one tag against two
  // leaves i at 1 and gives FALSE.
  return i == key_tag_count (key);
}

/* The layout of the key at position i, the last declaration's one if it matches. */
KeyLayout *recent_layout (EventStore *store, guint i, const Key *key)
{
  if (i >= kRecentKeys)
    return layout_ref (store, key);
  KeyLayout *layout = store->recent_layouts[i];
  if (layout != nullptr && layout_matches (layout, key)) {
    layout->refs++;
    return layout;
  }
  layout = layout_ref (store, key);
  // Two references are held now: the one from layout_ref goes to the caller, this one to the slot.
  // The slot's keeps the layout alive after the last event using it is gone, so that declaring it
  // again finds it.
  layout->refs++;
  if (store->recent_layouts[i] != nullptr)
    layout_unref (store, store->recent_layouts[i]);
  store->recent_layouts[i] = layout;
  return layout;
}

/* The shared copy of the text of the key at position i, the last declaration's one if equal. */
const char *recent_text (EventStore *store, guint i, const char *text)
{
  if (i >= kRecentKeys || text == nullptr)
    return shared_ref (store, text);
  const char *recent = store->recent_texts[i];
  // recent already points into the store's copy, so another reference needs no lookup by text.
  if (recent != nullptr && strcmp (recent, text) == 0)
    return shared_ref_again (recent);
  const char *shared = shared_ref (store, text);
  // recent is still NULL when the position is used for the first time.
  shared_unref (store, recent);
  store->recent_texts[i] = shared_ref_again (shared);
  return shared;
}

// Finds the key that holds a level, the first in declaration order, or NULL. Callers count up from
// 0 until NULL, so a gap ends the topic: with topic0 and topic2 alone, only topic0 counts.
const KeyState *topic_level (DeclaredEvent *event, int level)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++)
    if (keys[i].layout->topic_level == level)
      return &keys[i];
  return nullptr;
}

// A level without text still counts as a level, with an empty name.
const char *level_text (const KeyState *key)
{
  return value_is_text (key) && key->value.text != nullptr ? key->value.text : "";
}

void topic_unref (EventStore *store, Topic *topic)
{
  if (topic == nullptr || --topic->refs > 0)
    return;
  // As with layouts, the entry's key is the topic's own signature and must leave the table before
  // it is freed.
  g_hash_table_remove (store->topics, topic->signature);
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
  // The NULL check comes first because the event may have more levels than the topic, and names
  // ends there.
  for (const KeyState *key; (key = topic_level (event, level)) != nullptr; level++)
    if (topic->names[level] == nullptr || strcmp (topic->names[level], level_text (key)) != 0 ||
        g_strcmp0 (topic->name_spaces[level], key->layout->name_space) != 0)
      return FALSE;
  // An event with fewer levels fails here: for topic "a/b" and an event with only "a", names[1] is
  // still "b".
  return topic->names[level] == nullptr;
}

} // namespace

void event_store_init (EventStore *store)
{
  *store = EventStore{};
  // This table frees its values, and its keys lie inside them, so there is no key destroy
  // function. The other two tables free nothing: layouts and topics go with their last reference.
  store->strings = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, shared_string_free);
  store->layouts = g_hash_table_new (g_str_hash, g_str_equal);
  store->topics = g_hash_table_new (g_str_hash, g_str_equal);
  store->signature = g_string_sized_new (256);
}

// Events must be freed before this, as declared_event_free still needs the tables. The recent
// entries are released first for the same reason.
void event_store_clear (EventStore *store)
{
  for (guint i = 0; i < kRecentKeys; i++) {
    if (store->recent_layouts[i] != nullptr)
      layout_unref (store, store->recent_layouts[i]);
    shared_unref (store, store->recent_texts[i]);
  }
  topic_unref (store, store->recent_topic);
  g_clear_pointer (&store->strings, g_hash_table_unref);
  g_clear_pointer (&store->layouts, g_hash_table_unref);
  g_clear_pointer (&store->topics, g_hash_table_unref);
  g_string_free (store->signature, TRUE);
}

// Equal texts give the same pointer while a reference is held; NULL stays NULL and counts nothing.
const char *shared_ref (EventStore *store, const char *text)
{
  if (text == nullptr)
    return nullptr;
  SharedString *shared = static_cast<SharedString *> (g_hash_table_lookup (store->strings, text));
  if (shared == nullptr) {
    gsize length = strlen (text);
    // Counter, json pointer and text share one block: a text of 5 characters takes 6 bytes after
    // the header, with its terminator.
    shared = static_cast<SharedString *> (g_malloc (offsetof (SharedString, text) + length + 1));
    shared->refs = 0;
    shared->json = nullptr;
    memcpy (shared->text, text, length + 1);
    g_hash_table_insert (store->strings, shared->text, shared);
  }
  shared->refs++;
  return shared->text;
}

// Gives the event the topic for its current level texts, replacing the one it had. An event
// without topic levels gets a topic with empty text.
void make_topic (EventStore *store, DeclaredEvent *event)
{
  if (topic_matches (store->recent_topic, event)) {
    store->recent_topic->refs++;
    topic_unref (store, event->topic);
    event->topic = store->recent_topic;
    return;
  }
  GString *signature = store->signature;
  g_string_truncate (signature, 0);
  int levels = 0;
  for (const KeyState *key; (key = topic_level (event, levels)) != nullptr; levels++) {
    // Each level adds two fields, namespace and text: "ns:A" followed by "B" without a namespace
    // gives "2:ns1:A-1:B", and the text "ns:A/B".
    signature_add (signature, key->layout->name_space);
    signature_add (signature, level_text (key));
  }
  Topic *topic = static_cast<Topic *> (g_hash_table_lookup (store->topics, signature->str));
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
    g_hash_table_insert (store->topics, topic->signature, topic);
  }
  // The new reference comes before the old is dropped: if the event already holds this topic as
  // its last owner, the other order would free it.
  topic->refs++;
  topic_unref (store, event->topic);
  event->topic = topic;
  // A second reference, for the store's recent_topic.
  topic->refs++;
  topic_unref (store, store->recent_topic);
  store->recent_topic = topic;
}

// Builds the event with its keys in one block behind it. Layouts and texts are counted in the
// store, while callback_data is copied as a bare pointer.
DeclaredEvent *declared_event_new (EventStore *store, int id, GPtrArray *declared)
{
  DeclaredEvent *event =
      static_cast<DeclaredEvent *> (g_malloc0 (sizeof (DeclaredEvent) + declared->len * sizeof (KeyState)));
  event->id = id;
  event->key_count = declared->len;
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < declared->len; i++) {
    const Key *key = static_cast<const Key *> (declared->pdata[i]);
    KeyState &state = keys[i];
    // The layout is set first, as value_is_text is asked next, when nothing else in the state is
    // filled in.
    state.layout = recent_layout (store, i, key);
    if (value_is_text (&state)) {
      state.value.text = recent_text (store, i, key->text);
      // value and declared start with the same copy but hold a reference each, since
      // declared_event_free releases both.
      state.declared.text = shared_ref (store, state.value.text);
    } else {
      state.value.n = {key->number, key->has_value};
      state.declared = state.value;
    }
    state.value_nice_name = shared_ref (store, key->value_nice_name);
    state.callback = key->callback;
    state.callback_data = key->callback_data;
  }
  // The topic is read from the keys' layouts and values, so this has to follow the loop.
  make_topic (store, event);
  return event;
}

// Returns each reference that declared_event_new took, then frees the block; callback_data is left
// alone.
void declared_event_free (EventStore *store, DeclaredEvent *event)
{
  KeyState *keys = keys_of (event);
  for (guint i = 0; i < event->key_count; i++) {
    if (value_is_text (&keys[i])) {
      shared_unref (store, keys[i].value.text);
      shared_unref (store, keys[i].declared.text);
    }
    shared_unref (store, keys[i].value_nice_name);
    // The layout goes last, since value_is_text is asked about this key before.
    layout_unref (store, keys[i].layout);
  }
  topic_unref (store, event->topic);
  g_free (event);
}
