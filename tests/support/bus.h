/* The tests' side of a bus: a connection of their own by address, and the barrier that tells when
 * what was sent has been routed. Failures are reported with g_critical, which every test program
 * makes fatal, and the call returns NULL or false. */
#pragma once

#include <gio/gio.h>

#include <string>

namespace test_support {

/* A new connection to the bus at address (not the shared session connection), that does not end
 * the program when the bus goes; the caller owns it. */
GDBusConnection *connect_bus (const std::string &address);

/* A round trip to the bus: everything connection sent before has been routed. */
bool bus_barrier (GDBusConnection *connection);

/* The barrier, then dispatches what has arrived on the default main context. */
void drain (GDBusConnection *connection);

} // namespace test_support
