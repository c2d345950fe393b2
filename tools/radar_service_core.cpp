/* The radar service's core: the reasons, the reply modes and the service's side of the bus. */
#include "radar_service_core.h"

namespace radar_service {

namespace {

struct ReplyName {
  const char *name;
  Reply reply;
};

constexpr ReplyName kReplyNames[] = {
    {"normal", Reply::kNormal},      {"not-v", Reply::kNotVariant},  {"not-dict", Reply::kNotDictionary},
    {"bad-entry", Reply::kBadEntry}, {"negative", Reply::kNegative}, {"huge", Reply::kHuge},
    {"empty", Reply::kEmpty},        {"error", Reply::kError},
};

GVariant *bus_call (GDBusConnection *connection, const char *method, GVariant *parameters,
                    const char *reply_type, GError **error)
{
  // A timeout of -1 is GDBus's default. A reply of another type than reply_type comes back as an
  // error, so callers may unpack it without a check.
  return g_dbus_connection_call_sync (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE (reply_type),
                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

guint32 name_call (GDBusConnection *connection, const char *method, GVariant *parameters, GError **error)
{
  g_autoptr (GVariant) reply = bus_call (connection, method, parameters, "(u)", error);
  // Stays 0 when the call fails. The bus's own result codes for these methods start at 1, so 0
  // cannot be mistaken for an answer.
  guint32 result = 0;
  if (reply != nullptr)
    g_variant_get (reply, "(u)", &result);
  return result;
}

/* GDBus checks a reply given through the invocation against the property's type, which would stop
 * the malformed ones; a reply message built by hand goes out as it is. Takes the invocation. */
void send_raw_reply (GDBusMethodInvocation *invocation, GVariant *body)
{
  // Built from the call's message, which gives the reply the serial and destination that the
  // caller matches it by.
  g_autoptr (GDBusMessage) reply =
      g_dbus_message_new_method_reply (g_dbus_method_invocation_get_message (invocation));
  // Takes over the floating reference of body, so callers pass a fresh g_variant_new.
  g_dbus_message_set_body (reply, body);
  g_autoptr (GError) error = nullptr;
  if (!g_dbus_connection_send_message (g_dbus_method_invocation_get_connection (invocation), reply,
                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
    g_printerr ("radar service: could not send a reply: %s\n", error->message);
  // The g_dbus_method_invocation_return_ functions would drop this reference; as none of them is
  // used here, it has to be dropped by hand, whether or not the sending worked.
  g_object_unref (invocation);
}

} // namespace

const std::vector<Reason> &default_reasons ()
{
  static const std::vector<Reason> reasons = {{"Interference", 0, false},
                                              {"Blockage", 1, false},
                                              {"Temperature", 2, false},
                                              {"Saturation", 3, false}};
  return reasons;
}

// An unknown or null name returns false and leaves *reply as it was.
bool reply_from_name (const char *name, Reply *reply)
{
  for (const ReplyName &entry : kReplyNames)
    if (g_strcmp0 (entry.name, name) == 0) {
      *reply = entry.reply;
      return true;
    }
  return false;
}

GVariant *failure_status (const std::vector<Reason> &reasons, Reply reply)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  // An empty dictionary of the right type, not a missing value.
  if (reply == Reply::kEmpty)
    return g_variant_builder_end (&builder);
  /* The odd entry comes first, so that the plugin has to get past it to reach the others. */
  if (reply == Reply::kBadEntry)
    g_variant_builder_add (&builder, "{sv}", "Garbled", g_variant_new ("(is)", 4, "on"));
  else if (reply == Reply::kNegative)
    g_variant_builder_add (&builder, "{sv}", "Negative", g_variant_new ("(ib)", -1, TRUE));
  else if (reply == Reply::kHuge)
    g_variant_builder_add (&builder, "{sv}", "Huge", g_variant_new ("(ib)", G_MAXINT32, TRUE));
  // The usual reasons follow the odd entry too, so in those modes a reader still has good entries
  // to serve.
  for (const Reason &reason : reasons)
    g_variant_builder_add (&builder, "{sv}", reason.name.c_str (),
                           g_variant_new ("(ib)", reason.code, reason.state));
  return g_variant_builder_end (&builder);
}

void answer_properties_call (GDBusMethodInvocation *invocation, const char *method,
                             const std::vector<Reason> &reasons, Reply reply)
{
  /* With get_property left NULL, GDBus hands over GetAll as well as Get, both for our interface. */
  if (g_strcmp0 (method, "GetAll") == 0) {
    // GetAll ignores the reply mode and gives the reasons as they are; only Get answers badly.
    GVariantBuilder all;
    g_variant_builder_init (&all, G_VARIANT_TYPE ("a{sv}"));
    g_variant_builder_add (&all, "{sv}", radar_bus::kFailureStatus, failure_status (reasons));
    // Passing the builder for "a{sv}" ends it, so it needs no g_variant_builder_end.
    g_dbus_method_invocation_return_value (invocation, g_variant_new ("(a{sv})", &all));
    return;
  }
  switch (reply) {
  case Reply::kError:
    g_dbus_method_invocation_return_dbus_error (invocation, kUnavailableError, kUnavailableMessage);
    return;
  case Reply::kNotVariant:
    // A string where a Get reply must hold a variant: the reply's outer type is wrong.
    send_raw_reply (invocation, g_variant_new ("(s)", "no variant here"));
    return;
  case Reply::kNotDictionary: {
    const char *names[] = {"Interference", "Blockage"};
    // The outer "(v)" is right here, but the variant holds an array of strings instead of a
    // dictionary.
    send_raw_reply (invocation, g_variant_new ("(v)", g_variant_new_strv (names, G_N_ELEMENTS (names))));
    return;
  }
  default:
    // Serves the normal, empty and odd-entry modes, which failure_status tells apart. The raw way
    // suits them all, since the dictionary's type is right in each.
    send_raw_reply (invocation, g_variant_new ("(v)", failure_status (reasons, reply)));
  }
}

guint register_object (GDBusConnection *connection, GDBusInterfaceMethodCallFunc method_call,
                       gpointer user_data, GError **error)
{
  /* get_property is left NULL so that Properties.Get reaches method_call, which may answer badly. */
  static const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {nullptr}};
  // Freed on return; the registration holds its own reference to the interface description.
  g_autoptr (GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (radar_bus::kIntrospection, error);
  // 0 is also what a failed registration returns, so callers have one value to test, with the
  // reason in error.
  if (node == nullptr)
    return 0;
  return g_dbus_connection_register_object (connection, radar_bus::kObjectPath,
                                            g_dbus_node_info_lookup_interface (node, radar_bus::kInterface),
                                            &vtable, user_data, nullptr, error);
}

// bus is "system", "session" or a D-Bus address. The caller owns the connection returned; null
// means failure, with error set.
GDBusConnection *connect (const char *bus, GError **error)
{
  GDBusConnection *connection = nullptr;
  if (g_str_equal (bus, "system"))
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
  else if (g_str_equal (bus, "session"))
    connection = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, error);
  else
    connection = g_dbus_connection_new_for_address_sync (
        bus,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
  // Connections from g_bus_get_sync end the process when the bus goes away unless this is turned
  // off.
  if (connection != nullptr)
    g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

// The bus handles a connection's messages in order, so once it has answered GetId it has also
// taken in what was sent before, such as a signal from emit_failure.
gboolean round_trip (GDBusConnection *connection, GError **error)
{
  g_autoptr (GVariant) reply = bus_call (connection, "GetId", nullptr, "(s)", error);
  return reply != nullptr;
}

guint32 request_name (GDBusConnection *connection, GError **error)
{
  // With this flag a taken name is answered with 3 (exists) at once instead of 2 (queued); 1 means
  // the name is now ours, and 0 that the call failed.
  const guint32 do_not_queue = 4;
  return name_call (connection, "RequestName", g_variant_new ("(su)", radar_bus::kServiceName, do_not_queue),
                    error);
}

guint32 release_name (GDBusConnection *connection, GError **error)
{
  return name_call (connection, "ReleaseName", g_variant_new ("(s)", radar_bus::kServiceName), error);
}

gboolean emit_failure (GDBusConnection *connection, gint32 code, const char *name, bool state, GError **error)
{
  // No destination, so the signal goes to every subscriber. TRUE means that it was queued for
  // sending, not that it has arrived.
  return g_dbus_connection_emit_signal (connection, nullptr, radar_bus::kObjectPath, radar_bus::kInterface,
                                        radar_bus::kFailureSignal, g_variant_new ("(isb)", code, name, state),
                                        error);
}

} // namespace radar_service
