/* The bus programs' options and their file of times. */
#include "bench_bus.h"

#include <stdio.h>

gboolean bench_parse_options (int *argc, char ***argv, const GOptionEntry *entries, const char *summary,
                              const char *program)
{
  g_autoptr (GOptionContext) context = g_option_context_new (summary);
  g_autoptr (GError) error = nullptr;
  g_option_context_add_main_entries (context, entries, nullptr);
  // Recognised options are removed from argc and argv; --help prints the usage and exits the
  // process here.
  if (g_option_context_parse (context, argc, argv, &error))
    return TRUE;
  fprintf (stderr, "%s: %s\n", program, error->message);
  return FALSE;
}

gboolean bench_write_times (const char *path, const std::vector<gint64> &times)
{
  // Truncates an existing file, so empty times leave an empty file.
  FILE *file = fopen (path, "w");
  if (file == nullptr)
    return FALSE;
  for (gint64 t : times)
    fprintf (file, "%" G_GINT64_FORMAT "\n", t);
  // Closing writes out what stdio still buffers, so a full disk may show only here.
  return fclose (file) == 0;
}
