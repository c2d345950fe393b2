/* The event library's one JSON writer: strings escaped so that any text stays valid JSON on one line,
 * integers, members; for the records, the MQTT payloads (through event_json_append_string) and the rest. */
#pragma once

#include <glib.h>

#include <cstring>

/* Nothing declared from here on leaves the library. */
#pragma GCC visibility push(hidden)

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

/* text as a JSON string, quoted: control characters escaped, bytes that are not UTF-8 as U+FFFD. */
void json_append_string (GString *out, const char *text);

inline void json_append_int (GString *out, gint64 value)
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

/* "name": for a member. */
void json_append_member (GString *out, const char *name);

/* ,"member":"text", or nothing for NULL. */
void json_append_optional (GString *out, const char *member, const char *text);

#pragma GCC visibility pop
