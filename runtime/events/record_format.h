/* A record as it is written: one JSON object, or one readable line. */
#pragma once

#include "event_store.h"

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

/* Appends the record to line: the topic, key names and metadata as made once, the id, time and
 * values written now. listed: what "keys" lists; with_metadata: the declaration's nice names,
 * namespaces and tags in it too. */
void json_record (const EventRecord &view, DeclaredEvent *event, gint64 monotonic, KeyState *const *listed,
                  guint listed_count, gboolean with_metadata, GString *line);

/* The Source and Data items, then the other keys that the record lists. */
void text_record (const EventRecord &view, KeyState *const *listed, guint listed_count, GString *line);

#pragma GCC visibility pop
