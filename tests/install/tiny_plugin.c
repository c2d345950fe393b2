/* The smallest plugin built outside the tree against the installed SDK: it watches the radar service
 * and says when it comes and goes. */
#include <corvane_plugin.h>

/* Exports the three entry points even in a build that hides symbols by default, so that a loader
   can look them up by name. */
#define TINY_EXPORT __attribute__ ((visibility ("default")))

typedef struct {
  /* First in the struct, so a callback's CorvanePlugin pointer is also the address of the
     TinyPlugin around it. */
  CorvanePlugin base;
} TinyPlugin;

static void tiny_service_up (CorvanePlugin *plugin)
{
  (void) plugin;
  g_message ("tiny plugin: service up");
}

static void tiny_service_down (CorvanePlugin *plugin)
{
  (void) plugin;
  g_message ("tiny plugin: service down");
}

static void tiny_signal (CorvanePlugin *plugin, int channel, GVariant *parameters)
{
  (void) plugin;
  (void) channel;
  (void) parameters;
}

TINY_EXPORT TinyPlugin *plugin_create (gpointer host_context)
{
  TinyPlugin *plugin = g_new0 (TinyPlugin, 1);
  (void) corvane_plugin_dbus_init (&plugin->base, host_context);
  /* Set before plugin_initialize opens the connection, so the callbacks are in place by the time
     the service can be reported. */
  plugin->base.service_up = tiny_service_up;
  plugin->base.service_down = tiny_service_down;
  plugin->base.handle_signal = tiny_signal;
  return plugin;
}

TINY_EXPORT int plugin_initialize (TinyPlugin *plugin, gpointer user_data)
{
  return corvane_plugin_dbus_setup_connection (&plugin->base, 1, "com.brov.Radar1", "/com/brov/Radar1",
                                               "com.brov.Radar1", "org.freedesktop.DBus.Properties",
                                               user_data);
}

TINY_EXPORT void plugin_destroy (TinyPlugin *plugin)
{
  (void) corvane_plugin_dbus_deinit (&plugin->base);
  /* Comes after the deinit, because base lies inside this allocation. */
  g_free (plugin);
}
