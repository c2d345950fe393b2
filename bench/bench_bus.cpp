/* The file of times of the bus programs. */
#include "bench_bus.h"

#include <stdio.h>

gboolean bench_write_times (const char *path, const std::vector<gint64> &times)
{
  FILE *file = fopen (path, "w");
  if (file == nullptr)
    return FALSE;
  for (gint64 t : times)
    fprintf (file, "%" G_GINT64_FORMAT "\n", t);
  return fclose (file) == 0;
}
