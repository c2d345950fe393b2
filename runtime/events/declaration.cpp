/* The contract's builder: a declaration collects keys with their values, nice names, namespaces, tags
 * and value callbacks, every string copied into one chunk that goes with it. */
#include "declaration.h"

namespace {

// Guards declaration_add: key_store_value reads whatever is neither string nor bool as an int, so
// no other type may reach a Key.
gboolean type_is_known (int type)
{
  return type == EVENT_VALUE_INT || type == EVENT_VALUE_BOOL || type == EVENT_VALUE_STRING;
}

/* A copy in the declaration's chunk, freed with it; NULL for NULL. */
char *chunk_copy (GStringChunk *strings, const char *text)
{
  return text != nullptr ? g_string_chunk_insert (strings, text) : nullptr;
}

// The zeroed struct is what marks a new key as having no value, tags, names or callback. The
// struct is a heap block of its own; only its strings go into the chunk.
Key *key_new (GStringChunk *strings, const char *name, int type)
{
  Key *key = g_new0 (Key, 1);
  key->name = chunk_copy (strings, name);
  key->type = type;
  return key;
}

// Runs for each key when the keys array goes. The strings must not be freed here, since they
// belong to the chunk.
void key_free (gpointer data)
{
  Key *key = static_cast<Key *> (data);
  if (key->tags != nullptr)
    g_ptr_array_unref (key->tags);
  g_free (key);
}

/* Reads the value behind address in the key's type. */
void key_store_value (GStringChunk *strings, Key *key, gconstpointer address)
{
  // For a string, address is the text itself, not a pointer to a char pointer; the other types are
  // read through a gint32. A bool given as 5 is stored as 1.
  if (key->type == EVENT_VALUE_STRING) {
    key->text = chunk_copy (strings, static_cast<const char *> (address));
  } else if (key->type == EVENT_VALUE_BOOL)
    key->number = *static_cast<const gint32 *> (address) != 0;
  else
    key->number = *static_cast<const gint32 *> (address);
  key->has_value = TRUE;
}

// Exact, case-sensitive scan in declaration order. A NULL name finds nothing, because
// declaration_add never lets a key without a name in.
Key *keys_find (GPtrArray *keys, const char *name)
{
  for (guint i = 0; i < keys->len; i++) {
    Key *key = static_cast<Key *> (keys->pdata[i]);
    if (g_strcmp0 (key->name, name) == 0)
      return key;
  }
  return nullptr;
}

Key *declaration_add (EventDeclaration *declaration, const char *key, int type)
{
  g_return_val_if_fail (declaration != nullptr, nullptr);
  g_return_val_if_fail (key != nullptr, nullptr);
  if (!type_is_known (type)) {
    g_warning ("Event key %s has an unknown value type %d; key ignored", key, type);
    return nullptr;
  }
  // The first declaration wins: after "a" as an int, adding "a" as a string returns NULL, so
  // event_declaration_add_key_value leaves the first value alone.
  if (keys_find (declaration->keys, key) != nullptr) {
    g_warning ("Event key %s declared twice; second one ignored", key);
    return nullptr;
  }
  Key *added = key_new (declaration->strings, key, type);
  g_ptr_array_add (declaration->keys, added);
  return added;
}

// The setters below all look up their key here, so a key has to be added before it is described;
// otherwise they warn and change nothing.
Key *declaration_key (EventDeclaration *declaration, const char *key)
{
  g_return_val_if_fail (declaration != nullptr, nullptr);
  Key *found = keys_find (declaration->keys, key);
  if (found == nullptr)
    g_warning ("Event declaration has no key %s", key != nullptr ? key : "(null)");
  return found;
}

} // namespace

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

void event_declaration_add_key_value (EventDeclaration *declaration, const char *key, gconstpointer value,
                                      int type)
{
  // Checked before the key is added, so a refused call leaves no valueless key behind.
  g_return_if_fail (value != nullptr);
  Key *added = declaration_add (declaration, key, type);
  if (added != nullptr)
    key_store_value (declaration->strings, added, value);
}

void event_declaration_add_key (EventDeclaration *declaration, const char *key, int type)
{
  (void) declaration_add (declaration, key, type);
}

// Replaces both names at once: passing NULL for one clears it. Replaced copies stay in the chunk
// until the declaration is freed.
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
  // Made without a free function, as the tags are chunk strings. Tags keep the order given, and
  // repeats are kept too.
  if (found->tags == nullptr)
    found->tags = g_ptr_array_new ();
  g_ptr_array_add (found->tags, chunk_copy (declaration->strings, tag));
}

// Only stores the pair; a later call replaces both. Nothing here copies or frees user_data, so it
// stays the caller's to keep alive.
void event_declaration_set_property (EventDeclaration *declaration, const char *key,
                                     EventValueCallback callback, gpointer user_data)
{
  Key *found = declaration_key (declaration, key);
  if (found == nullptr)
    return;
  found->callback = callback;
  found->callback_data = user_data;
}
