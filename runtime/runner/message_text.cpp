/* Text from outside in the runner's messages, escaped onto one line. */
#include "message_text.h"

void message_append_one_line (GString *line, const char *text)
{
  for (const char *p = text; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char> (*p);
    if (c == '\n' || c == '\r') {
      g_string_append (line, c == '\n' ? "\\n" : "\\r");
      p++;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      g_string_append_printf (line, "\\x%02x", c);
      p++;
    } else if (c < 0x80) {
      g_string_append_c (line, *p++);
    } else {
      gunichar u = g_utf8_get_char_validated (p, -1);
      // The two values are the validator's errors for a malformed sequence and for one cut off by
      // the end of the text. Just one byte is escaped and the scan resumes at the next, so valid
      // text after a stray 0xff survives.
      if (u == static_cast<gunichar> (-1) || u == static_cast<gunichar> (-2)) {
        g_string_append_printf (line, "\\x%02x", c);
        p++;
        continue;
      }
      const char *next = g_utf8_next_char (p);
      if (u <= 0x9f)
        g_string_append_printf (line, "\\u%04x", u);
      else
        g_string_append_len (line, p, next - p);
      p = next;
    }
  }
}
