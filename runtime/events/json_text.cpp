/* The JSON escaper: any text gives a valid JSON string on one line, copied in runs where it needs no
 * escape. */
#include "json_text.h"

#include "event_producer.h"

// Turns names and text into quoted JSON pieces appended to the caller's GString. The escaping is
// all in json_append_string, which alternates between copying a run of plain ASCII and handling
// the one character that ended it. The member helpers add the colon and comma around it, and the
// last function is a checked way in.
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
    // The run may have ended at the terminator; without this stop it would be escaped as a control
    // character and p would step past the text.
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
      // Invalid or cut-off sequences come back as values far above the Unicode range. Only one
      // byte is then skipped, so a lone E2 82 gives two replacement characters.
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

void event_json_append_string (GString *out, const char *text)
{
  g_return_if_fail (out != nullptr && text != nullptr);
  json_append_string (out, text);
}
