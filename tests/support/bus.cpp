/* The tests' side of a bus, on the radar service core's connection and round trip. */
#include "bus.h"

#include "radar_service_core.h"

namespace test_support {

GDBusConnection *connect_bus (const std::string &address)
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = radar_service::connect (address.c_str (), &error);
  if (connection == nullptr)
    g_critical ("cannot connect to the bus at %s: %s", address.c_str (), error->message);
  return connection;
}

bool bus_barrier (GDBusConnection *connection)
{
  g_autoptr (GError) error = nullptr;
  if (radar_service::round_trip (connection, &error))
    return true;
  g_critical ("bus round trip failed: %s", error->message);
  return false;
}

void drain (GDBusConnection *connection)
{
  (void) bus_barrier (connection);
  while (g_main_context_iteration (nullptr, FALSE))
    ;
}

} // namespace test_support
