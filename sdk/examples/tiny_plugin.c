/* The smallest plugin: it watches the radar service and says when it comes and goes. Built with
 * pkg-config:
 *   cc -shared -fPIC -fvisibility=hidden $(pkg-config --cflags corvane-plugin) tiny_plugin.c \
 *     -o "$(pkg-config --variable=pluginsdir corvane-plugin)/libtiny.so"
 * or with CMakeLists.txt beside it. corvane_plugin_module.h tells the rules it follows. */
#include <corvane_plugin_module.h>

#define RADAR_SERVICE "com.brov.Radar1"
#define RADAR_OBJECT "/com/brov/Radar1"
#define RADAR_INTERFACE "com.brov.Radar1"
#define PROPERTIES_INTERFACE "org.freedesktop.DBus.Properties"

typedef struct {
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

/* Subscribes to no signal, so handle_signal stays NULL. */
CORVANE_PLUGIN_EXPORT TinyPlugin *plugin_create (gpointer host_context)
{
  if (host_context == NULL)
    return NULL;
  TinyPlugin *plugin = g_new0 (TinyPlugin, 1);
  if (!corvane_plugin_dbus_init (&plugin->base, host_context)) {
    g_free (plugin);
    return NULL;
  }
  plugin->base.service_up = tiny_service_up;
  plugin->base.service_down = tiny_service_down;
  return plugin;
}

CORVANE_PLUGIN_EXPORT int plugin_initialize (TinyPlugin *plugin, gpointer user_data)
{
  return corvane_plugin_dbus_setup_connection (&plugin->base, 1, RADAR_SERVICE, RADAR_OBJECT, RADAR_INTERFACE,
                                               PROPERTIES_INTERFACE, user_data);
}

CORVANE_PLUGIN_EXPORT void plugin_destroy (TinyPlugin *plugin)
{
  (void) corvane_plugin_dbus_deinit (&plugin->base);
  g_free (plugin);
}
