/* The programmable radar service of the fault table. */
#include "radar_service.h"

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "radar_bus.h"

namespace {

// Returns a floating dictionary, which the "(v)" tuple the callers build around it takes over, so
// no caller unrefs it.
GVariant *status (bool bad_entry)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  // The odd value sits inside a "v", so the dictionary stays "a{sv}" and only a reader that checks
  // each entry notices: with bad_entry it meets "(is)" first, then two good "(ib)" entries.
  if (bad_entry)
    g_variant_builder_add (&builder, "{sv}", "Garbled", g_variant_new ("(is)", 1, "x"));
  g_variant_builder_add (&builder, "{sv}", "Interference", g_variant_new ("(ib)", 0, FALSE));
  g_variant_builder_add (&builder, "{sv}", "Saturation", g_variant_new ("(ib)", 3, FALSE));
  return g_variant_builder_end (&builder);
}

/* A late answer, sent from the service's thread when its time comes. */
struct LateAnswer {
  // An owned reference until the answer is sent, null afterwards.
  GDBusMethodInvocation *invocation;
};

} // namespace

RadarService::RadarService (GetMode mode, int late_ms) : mode_ (mode), late_ms_ (late_ms)
{
  /* No get_property: Properties.Get reaches method_call, which may answer it badly. */
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};
  object_.serve (&vtable, this);
}

RadarService::~RadarService ()
{
  /* A late answer not yet sent is dropped with its source. */
  object_.stop ();
  // on_method_call sets held_ without the mutex, so it is touched here only once the object is
  // stopped; it stays null in the modes that hold nothing.
  g_clear_object (&held_);
}

int RadarService::gets () const
{
  // The count is raised on the service's thread while the test thread reads it.
  std::lock_guard<std::mutex> lock (mutex_);
  return gets_;
}

/* GDBus checks a reply given through the invocation against the property's type; a reply message
 * built by hand goes out as it is. Takes the invocation. */
void RadarService::send_raw_reply (GDBusMethodInvocation *invocation, GVariant *body)
{
  g_autoptr (GDBusMessage) reply =
      g_dbus_message_new_method_reply (g_dbus_method_invocation_get_message (invocation));
  g_dbus_message_set_body (reply, body);
  g_autoptr (GError) error = nullptr;
  EXPECT_TRUE (g_dbus_connection_send_message (object_.connection (), reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, &error))
      << (error != nullptr ? error->message : "");
  // GDBus's own return functions consume the invocation; this path bypasses them, so the reference
  // is dropped here.
  g_object_unref (invocation);
}

void RadarService::answer (GDBusMethodInvocation *invocation)
{
  switch (mode_) {
  case GetMode::kNotVariant:
    send_raw_reply (invocation, g_variant_new ("(s)", radar_bus::kFailureStatus));
    return;
  case GetMode::kNotDictionary: {
    const char *names[] = {"Interference", "Saturation"};
    send_raw_reply (invocation, g_variant_new ("(v)", g_variant_new_strv (names, G_N_ELEMENTS (names))));
    return;
  }
  case GetMode::kError:
    g_dbus_method_invocation_return_dbus_error (invocation, "org.freedesktop.DBus.Error.Failed",
                                                "radar busy");
    return;
  default:
    // A bad entry can take the ordinary route, since the reply is still a "(v)" of "a{sv}" and
    // passes GDBus's check.
    g_dbus_method_invocation_return_value (invocation,
                                           g_variant_new ("(v)", status (mode_ == GetMode::kBadEntry)));
  }
}

// Refuses everything but Properties.Get, counts the read, then settles the modes that differ in
// timing or presence on the bus; the rest go to answer(). Each path must answer the invocation or
// keep its reference.
void RadarService::on_method_call (GDBusConnection *, const char *, const char *, const char *interface,
                                   const char *method, GVariant *, GDBusMethodInvocation *invocation,
                                   gpointer user_data)
{
  auto *self = static_cast<RadarService *> (user_data);
  if (g_strcmp0 (interface, radar_bus::kPropertiesInterface) != 0 || g_strcmp0 (method, "Get") != 0) {
    g_dbus_method_invocation_return_dbus_error (invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                "only Get is served");
    return;
  }
  {
    // Counted before any answer, so a caller that has its reply already finds the read in gets().
    // The lock ends with this block and is not held while answering.
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->gets_++;
  }

  switch (self->mode_) {
  case GetMode::kLate: {
    GSource *source = g_timeout_source_new (self->late_ms_);
    g_source_set_callback (
        source,
        [] (gpointer data) -> gboolean {
          auto *late = static_cast<LateAnswer *> (data);
          // Stealing leaves null behind, so the destroy function below, which runs after sending
          // as well, does not release the invocation twice.
          g_dbus_method_invocation_return_value (g_steal_pointer (&late->invocation),
                                                 g_variant_new ("(v)", status (false)));
          return G_SOURCE_REMOVE;
        },
        new LateAnswer{invocation},
        [] (gpointer data) {
          auto *late = static_cast<LateAnswer *> (data);
          g_clear_object (&late->invocation); /* dropped unanswered */
          delete late;
        });
    // Attached to the object's own context rather than the default one, so the timer does not
    // depend on the test thread running a loop.
    g_source_attach (source, self->object_.context ());
    g_source_unref (source);
    return;
  }
  case GetMode::kNever:
    self->held_ = invocation; /* the call's reference, dropped unanswered with the service */
    return;
  case GetMode::kDisconnectInstead:
    self->held_ = invocation;
    g_dbus_connection_close (self->object_.connection (), nullptr, nullptr, nullptr);
    return;
  case GetMode::kVanishAfterAnswer:
    // The order matters: the answer is handed over first, and only then is the name given up.
    self->answer (invocation);
    self->object_.release ();
    return;
  default:
    self->answer (invocation);
  }
}
