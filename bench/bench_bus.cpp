/* The bus programs' shared helpers. */
#include "bench_bus.h"

#include <stdio.h>

GDBusConnection *bench_connect (const char *address, const char *program)
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    fprintf (stderr, "%s: cannot connect to %s: %s\n", program, address, error->message);
  return connection;
}

gboolean bench_write_times (const char *path, const std::vector<gint64> &times)
{
  FILE *file = fopen (path, "w");
  if (file == nullptr)
    return FALSE;
  for (gint64 t : times)
    fprintf (file, "%" G_GINT64_FORMAT "\n", t);
  return fclose (file) == 0;
}
