/* A declaration as the contract's builder collects it, for the store that makes a declared event of it. */
#pragma once

#include "event_declaration.h"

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

struct _EventDeclaration {
  GPtrArray *keys;       /* Key * */
  GStringChunk *strings; /* every string of the keys: one block for a whole declaration */
};

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

inline guint key_tag_count (const Key *key) { return key->tags != nullptr ? key->tags->len : 0; }

#pragma GCC visibility pop
