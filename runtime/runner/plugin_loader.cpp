/* corvane-host's plugin loading through GModule. */
#include "plugin_loader.h"
#include "log.h"
#include "options.h"

gboolean plugin_module_load (const char *path, PluginModule &plugin)
{
  if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    log_fail ("no plugin file %s", message_value (path).c_str ());
    return FALSE;
  }
  plugin.module = g_module_open (path, static_cast<GModuleFlags> (G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (plugin.module == nullptr) {
    log_fail ("cannot load plugin %s: %s", message_value (path).c_str (),
              message_with_value (g_module_error (), path).c_str ());
    return FALSE;
  }
  const struct {
    const char *name;
    gpointer *address;
  } symbols[] = {
      {"plugin_create", reinterpret_cast<gpointer *> (&plugin.create)},
      {"plugin_initialize", reinterpret_cast<gpointer *> (&plugin.initialize)},
      {"plugin_destroy", reinterpret_cast<gpointer *> (&plugin.destroy)},
  };
  for (const auto &symbol : symbols)
    if (!g_module_symbol (plugin.module, symbol.name, symbol.address) || *symbol.address == nullptr) {
      log_fail ("%s is not a plugin: no %s (%s)", message_value (path).c_str (), symbol.name,
                message_with_value (g_module_error (), path).c_str ());
      g_clear_pointer (&plugin.module, g_module_close);
      return FALSE;
    }
  return TRUE;
}
