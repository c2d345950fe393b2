/* corvane-host's plugin loading through GModule. */
#include "plugin_loader.h"
#include "log.h"
#include "options.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

/* ", such as A or B" for the first shared objects in folder, in name order; "" when it holds none. */
std::string plugins_in (const char *folder)
{
  g_autoptr (GDir) dir = g_dir_open (folder, 0, nullptr);
  std::vector<std::string> names;
  for (const char *name = dir != nullptr ? g_dir_read_name (dir) : nullptr; name != nullptr;
       name = g_dir_read_name (dir))
    if (g_str_has_suffix (name, ".so"))
      names.push_back (name);
  std::sort (names.begin (), names.end ());
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = 0; i < names.size () && i < kNamed; i++) {
    g_autofree char *file = g_build_filename (folder, names[i].c_str (), nullptr);
    text += (i == 0 ? ", such as " : " or ") + message_value (file);
  }
  return text;
}

} // namespace

gboolean plugin_module_load (const char *path, PluginModule &plugin)
{
  if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    log_fail ("no plugin file %s", message_value (path).c_str ());
    return FALSE;
  }
  /* GModule would look for PATH.so beside the folder and name that file in its error. */
  if (g_file_test (path, G_FILE_TEST_IS_DIR)) {
    log_fail ("plugin %s is a folder; give the plugin file in it%s", message_value (path).c_str (),
              plugins_in (path).c_str ());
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
