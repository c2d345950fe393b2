/* The records' two forms: JSON written by hand from the parts the store made once, and a readable
 * line of text; the time as records show it, and the names of formats and operations. */
#include "record_format.h"

namespace {

// Builds the text of one record, as JSON or as a readable line, and appends it to a GString
// without the ending newline. The JSON form reads the event's keys directly and joins fragments
// stored in their layouts with the current values. The text form works from the Source and Data
// items in the view, which must therefore be filled, and takes other keys from the listed ones.
// The clock function supplies the time text that both forms show.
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

/* "name":{"type":...,"value":...} with the declaration's metadata if asked for; all but the value
 * and its nice name made once per kind of key. */
void json_append_key (GString *out, const KeyState *key, gboolean with_metadata)
{
  const KeyLayout *layout = key->layout;
  put (out, layout->json_key);
  json_append_value (out, item_of (key));
  if (with_metadata) {
    put (out, layout->json_nice);
    // The name is given here as declared, even if a callback has since changed the value;
    // value_nice_names in json_record leaves out a name that no longer applies.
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
  // member already ends with the opening brace, so an event without matching keys gives an empty
  // object.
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

/* Strings are quoted and escaped, so that a value from outside cannot break the line. */
void text_append_quoted (GString *line, const char *text)
{
  // Besides quotes and control characters, g_strescape turns bytes from 0x7F up into octal
  // escapes, so the line stays plain ASCII.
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
  // item_of has already dropped a name that no longer fits the value.
  if (item.value_nice_name != nullptr) {
    g_string_append_c (line, '(');
    text_append_quoted (line, item.value_nice_name);
    g_string_append_c (line, ')');
  }
}

} // namespace

// Does not read the view's items, because they are left empty when JSON is written without a sink.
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
      // The first name opens the object and later ones add a comma. With no names the member is
      // left out entirely, and the closing brace below is skipped too.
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
    // Topic levels are already in the topic member. An update of nothing but a level therefore
    // gives an empty keys object.
    if (key->layout->is_topic)
      continue;
    if (!first)
      put_len (line, ",", 1);
    first = FALSE;
    json_append_key (line, key, with_metadata);
  }
  // Closes keys and then the record itself.
  put (line, "}}");
}

void text_record (const EventRecord &view, KeyState *const *listed, guint listed_count, GString *line)
{
  /* The topic's levels are text from outside too. */
  g_autofree char *topic = g_strescape (view.topic, nullptr);
  g_string_append_printf (line, "%s %s %s #%d %s", view.time, view.record,
                          event_operation_name (view.operation), view.id, topic);
  for (guint i = 0; i < view.source_count; i++)
    text_append_item (line, view.source[i]);
  for (guint i = 0; i < view.data_count; i++)
    text_append_item (line, view.data[i]);
  for (guint i = 0; i < listed_count; i++) {
    const KeyLayout *layout = listed[i]->layout;
    // Source and Data keys were written from the view above; skipping them here keeps a key from
    // appearing twice.
    if (!layout->is_topic && !layout->is_source && !layout->is_data)
      text_append_item (line, item_of (listed[i]));
  }
}

void event_clock_format (EventClock *clock, gint64 real_time_us, char text[EVENT_CLOCK_TEXT_SIZE])
{
  gint64 second = real_time_us / G_USEC_PER_SEC;
  // The date is formatted only when the second differs from the cached one; records within the
  // same second share the prefix.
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
  // Filled from the right, so leading zeros come by themselves: 5000042 has 42 microseconds left
  // over and ends in .000042Z.
  for (int i = 6; i >= 1; i--, micro /= 10)
    text[length + i] = static_cast<char> ('0' + micro % 10);
  text[length + 7] = 'Z';
  text[length + 8] = '\0';
}

// Matches exact lower-case names only. NULL or anything else returns FALSE and leaves *format
// untouched.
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
