/* The shared part of the text surfaces' fuzz targets: quiet logs, and the report of a broken invariant. */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

/* Warnings and debug lines are what bad input is meant to give: dropped, so that they neither slow
 * the fuzzer down nor fill its log. A critical is a broken precondition, which the harness must
 * never cause: fatal. */
GLogWriterOutput quiet_writer (GLogLevelFlags level, const GLogField *fields, gsize count, gpointer)
{
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) == 0)
    return G_LOG_WRITER_HANDLED;
  for (gsize i = 0; i < count; i++)
    if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
      fprintf (stderr, "critical: %s\n", static_cast<const char *> (fields[i].value));
  abort ();
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int *, char ***)
{
  g_log_set_writer_func (quiet_writer, nullptr, nullptr);
  return 0;
}

void fuzz_check (bool ok, const char *format, ...)
{
  if (ok)
    return;
  va_list args;
  va_start (args, format);
  fputs ("invariant broken: ", stderr);
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
  va_end (args);
  abort ();
}

std::string fuzz_quote (const std::string &text)
{
  g_autofree char *escaped = g_strescape (text.substr (0, 300).c_str (), nullptr);
  return std::string ("\"") + escaped + (text.size () > 300 ? "\"..." : "\"");
}

void fuzz_check_error_line (const GError *error, const char *what)
{
  fuzz_check (error != nullptr && error->message != nullptr, "%s failed without a message", what);
  fuzz_check_error_line (std::string (error->message), what);
}

void fuzz_check_error_line (const std::string &message, const char *what)
{
  fuzz_check (!message.empty (), "%s: an empty message", what);
  fuzz_check (message.find_first_of ("\n\r") == std::string::npos, "%s: the message is not one line: %s",
              what, fuzz_quote (message).c_str ());
  fuzz_check (message.size () <= 200, "%s: the message has %zu bytes: %s", what, message.size (),
              fuzz_quote (message).c_str ());
}
