/* The fixture plugin for the runner's tests: one event whose "count" is the size of the service's
 * status dictionary and whose "state" follows the last signal; "channel" is the radar channel. A
 * signal named "Barrier" only logs a line. */
#include "corvane_plugin.h"
#include "kro_radar.h"
#include "radar_bus.h"

#define FIXTURE_PLUGIN_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace {

const int kSlot = 0;

struct TestPlugin {
  CorvanePlugin base;
  int channel;
  int state;
};

gboolean answer_state (EventValueRequest *request, gpointer user_data)
{
  return event_set_value (request, "state", &static_cast<TestPlugin *> (user_data)->state);
}

void service_up (CorvanePlugin *base)
{
  TestPlugin *plugin = reinterpret_cast<TestPlugin *> (base);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
      base, 1, g_variant_new ("(ss)", radar_bus::kInterface, radar_bus::kFailureStatus), &error);
  if (reply == nullptr || !g_variant_is_of_type (reply, G_VARIANT_TYPE ("(v)"))) {
    g_warning ("test plugin: no status: %s", error != nullptr ? error->message : "bad reply");
    return;
  }
  g_autoptr (GVariant) status = nullptr;
  g_variant_get (reply, "(v)", &status);
  int count = static_cast<int> (g_variant_n_children (status));

  EventDeclaration *declaration = event_declaration_new (0);
  event_declaration_add_key_value (declaration, "channel", &plugin->channel, EVENT_VALUE_INT);
  event_declaration_add_key_value (declaration, "count", &count, EVENT_VALUE_INT);
  event_declaration_add_key (declaration, "state", EVENT_VALUE_BOOL);
  event_declaration_set_property (declaration, "state", answer_state, plugin);
  event_declaration_add_key_value (declaration, "topic0", "Test", EVENT_VALUE_STRING);
  event_declaration_set_name_space (declaration, "topic0", "tns1");
  int id = event_producer_declare (base->producer, declaration);
  event_declaration_free (declaration);
  g_hash_table_insert (base->events, GINT_TO_POINTER (kSlot), GINT_TO_POINTER (id));

  if (!corvane_plugin_dbus_setup_signal (base, 1, radar_bus::kFailureSignal, &error)) {
    g_warning ("test plugin: no subscription: %s", error->message);
    return;
  }
  /* A round trip on the host's connection after the subscription: once the tests see the line
   * below, the bus routes the service's signals to the host. */
  g_autoptr (GVariant) barrier G_GNUC_UNUSED = corvane_plugin_dbus_get_property (
      base, 1, g_variant_new ("(ss)", radar_bus::kInterface, radar_bus::kFailureStatus), nullptr);
  g_debug ("test plugin up with %d reasons", count);
}

void service_down (CorvanePlugin *base)
{
  (void) corvane_plugin_undeclare_event (base, kSlot);
  g_debug ("test plugin down");
}

void handle_signal (CorvanePlugin *base, int, GVariant *parameters)
{
  TestPlugin *plugin = reinterpret_cast<TestPlugin *> (base);
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)")))
    return;
  gboolean state = FALSE;
  const char *name = nullptr;
  g_variant_get (parameters, "(i&sb)", nullptr, &name, &state);
  /* Every signal before it has been handled once the line is out. */
  if (g_strcmp0 (name, "Barrier") == 0) {
    g_debug ("test plugin: barrier");
    return;
  }
  plugin->state = state ? 1 : 0;
  (void) corvane_plugin_dispatch_event (base, kSlot, "state", &plugin->state);
}

} // namespace

FIXTURE_PLUGIN_EXPORT TestPlugin *plugin_create (gpointer host_context)
{
  if (host_context == nullptr)
    return nullptr;
  TestPlugin *plugin = g_new0 (TestPlugin, 1);
  if (!kro_is_radar_channel_available (&plugin->channel))
    plugin->channel = -1;
  (void) corvane_plugin_dbus_init (&plugin->base, host_context);
  plugin->base.service_up = service_up;
  plugin->base.service_down = service_down;
  plugin->base.handle_signal = handle_signal;
  return plugin;
}

FIXTURE_PLUGIN_EXPORT int plugin_initialize (TestPlugin *plugin, gpointer user_data)
{
#ifdef FIXTURE_PLUGIN_FAIL_INITIALIZE
  (void) plugin;
  (void) user_data;
  return 0;
#else
  return corvane_plugin_dbus_setup_connection (&plugin->base, 1, radar_bus::kServiceName,
                                               radar_bus::kObjectPath, radar_bus::kInterface,
                                               radar_bus::kPropertiesInterface, user_data);
#endif
}

#ifdef FIXTURE_PLUGIN_NO_DESTROY
/* A plugin without one of its entry points: the runner must refuse it and name the missing one. */
#define plugin_destroy plugin_destroy_misspelt
#endif
FIXTURE_PLUGIN_EXPORT void plugin_destroy (TestPlugin *plugin)
{
  (void) corvane_plugin_dbus_deinit (&plugin->base);
  g_free (plugin);
}
