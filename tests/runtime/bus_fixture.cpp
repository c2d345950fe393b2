/* The runtime tests' shared bus helpers and the fake radar service. */
#include "bus_fixture.h"

#include <gtest/gtest.h>

#include "radar_bus.h"

namespace {

// Both events start inactive: each entry maps a name to (code, state), so Saturation is (3,
// FALSE). Sinking the floating variant gives the caller a full reference, which ~FakeRadar drops.
GVariant *default_status ()
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  g_variant_builder_add (&builder, "{sv}", "Interference", g_variant_new ("(ib)", 0, FALSE));
  g_variant_builder_add (&builder, "{sv}", "Saturation", g_variant_new ("(ib)", 3, FALSE));
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

// Calls a method of the bus itself whose reply is one uint32. A failed call is recorded as a test
// failure and gives 0, which is no result code of RequestName or ReleaseName, so the callers'
// comparison with 1 fails too.
guint32 call_bus_name_method (GDBusConnection *connection, const char *method, GVariant *parameters)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
      G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE () << method << ": " << error->message;
    return 0;
  }
  guint32 result = 0;
  g_variant_get (reply, "(u)", &result);
  return result;
}

} // namespace

// Opens a connection of its own instead of GIO's shared one, so each caller gets its own unique
// name on the bus. On failure the test is marked failed and null returned; otherwise the caller
// owns the reference.
GDBusConnection *test_bus_connect ()
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      test_bus_address (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    ADD_FAILURE () << "cannot connect to the test bus: " << error->message;
  else
    g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

bool run_until (const std::function<bool ()> &done, int timeout_ms)
{
  bool expired = false;
  // The timeout also wakes the blocking iteration below, which could otherwise wait forever when
  // no event comes.
  guint watchdog = g_timeout_add (
      timeout_ms,
      [] (gpointer data) -> gboolean {
        *static_cast<bool *> (data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done () && !expired)
    g_main_context_iteration (nullptr, TRUE);
  // An expired source has already removed itself. One still pending must go now, as it points at a
  // local variable.
  if (!expired)
    g_source_remove (watchdog);
  return !expired;
}

// The bus handles one connection's messages in order, so once GetId is answered it has dealt with
// everything sent on this connection before.
void bus_barrier (GDBusConnection *connection)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    ADD_FAILURE () << "bus round trip failed: " << error->message;
}

// Signals routed to this connection before the barrier's reply are by then queued on the main
// context, and the loop dispatches them without blocking.
void drain (GDBusConnection *connection)
{
  bus_barrier (connection);
  while (g_main_context_iteration (nullptr, FALSE))
    ;
}

RadarObject::RadarObject ()
    : connection_ (test_bus_connect ()), context_ (g_main_context_new ()),
      loop_ (g_main_loop_new (context_, FALSE))
{
}

RadarObject::~RadarObject ()
{
  stop ();
  if (connection_ != nullptr) {
    (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
  }
  g_main_loop_unref (loop_);
  while (g_main_context_iteration (context_, FALSE))
    ;
  g_main_context_unref (context_);
}

void RadarObject::serve (const GDBusInterfaceVTable *vtable, gpointer user_data)
{
  // test_bus_connect has already recorded the failure; no thread starts, and stop copes with that.
  if (connection_ == nullptr)
    return;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (radar_bus::kIntrospection, &error);
  // GDBus calls the vtable in the context that is thread-default at registration, so the handlers
  // run on thread_ and can answer while the test's thread blocks.
  g_main_context_push_thread_default (context_);
  registration_ = g_dbus_connection_register_object (connection_, radar_bus::kObjectPath, node->interfaces[0],
                                                     vtable, user_data, nullptr, &error);
  // Pushing also acquires the context, so it must be given up here before the new thread can take
  // it.
  g_main_context_pop_thread_default (context_);
  EXPECT_NE (registration_, 0u) << (error != nullptr ? error->message : "");
  thread_ = std::thread ([this] {
    g_main_context_push_thread_default (context_);
    g_main_loop_run (loop_);
    g_main_context_pop_thread_default (context_);
  });
}

// Can be called again, as happens when FakeRadar's destructor is followed by this object's own:
// the zeroed registration and the joined thread turn the second call into a no-op.
void RadarObject::stop ()
{
  if (registration_ != 0) {
    g_dbus_connection_unregister_object (connection_, registration_);
    registration_ = 0;
  }
  if (!thread_.joinable ())
    return;
  g_main_context_invoke (
      context_,
      [] (gpointer loop) -> gboolean {
        g_main_loop_quit (static_cast<GMainLoop *> (loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join ();
  // With the thread joined, nothing else runs this context, so what is still queued is dispatched
  // here.
  while (g_main_context_iteration (context_, FALSE))
    ;
}

// Without queueing, a name held by another connection gives 3 (exists) at once, and the
// expectation fails instead of leaving this object waiting in line.
void RadarObject::own ()
{
  const guint32 primary_owner = 1;
  EXPECT_EQ (call_bus_name_method (connection_, "RequestName",
                                   g_variant_new ("(su)", radar_bus::kServiceName, 4u /* DO_NOT_QUEUE */)),
             primary_owner);
}

void RadarObject::release ()
{
  const guint32 released = 1;
  EXPECT_EQ (
      call_bus_name_method (connection_, "ReleaseName", g_variant_new ("(s)", radar_bus::kServiceName)),
      released);
}

// Returns once the bus has processed the signal, not once a receiver has handled it; a receiver
// still has to run its own main context.
void RadarObject::emit (int code, const char *name, bool state)
{
  g_autoptr (GError) error = nullptr;
  EXPECT_TRUE (g_dbus_connection_emit_signal (connection_, nullptr, radar_bus::kObjectPath,
                                              radar_bus::kInterface, radar_bus::kFailureSignal,
                                              g_variant_new ("(isb)", code, name, state), &error))
      << (error != nullptr ? error->message : "");
  bus_barrier (connection_);
}

FakeRadar::FakeRadar () : status_ (default_status ())
{
  static const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {nullptr}};
  object_.serve (&vtable, this);
}

FakeRadar::~FakeRadar ()
{
  // The serving thread must end before status_ is released, since get_property may be reading it;
  // object_'s own destructor would run only after this body.
  object_.stop ();
  g_variant_unref (status_);
}

GVariant *FakeRadar::get_property (GDBusConnection *, const char *, const char *, const char *, const char *,
                                   GError **, gpointer user_data)
{
  /* GDBus has checked the name against the introspection data: it is "FailureStatus". */
  return static_cast<FakeRadar *> (user_data)->status ();
}

// Called on the serving thread through get_property. The reference is taken under the lock and
// passes to the caller, so the value outlives the lock.
GVariant *FakeRadar::status () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return g_variant_ref (status_);
}

const char *FakeRadar::unique_name () const
{
  return g_dbus_connection_get_unique_name (object_.connection ());
}
