/* corvane-host's loading of a plugin: its module and its three entry points. */
#pragma once

#include "corvane_plugin_module.h"

#include <gmodule.h>

/* The module is closed only after the plugin is destroyed and everything referring to it is gone. */
struct PluginModule {
  GModule *module = nullptr;
  CorvanePluginCreateFunc create = nullptr;
  CorvanePluginInitializeFunc initialize = nullptr;
  CorvanePluginDestroyFunc destroy = nullptr;

  PluginModule () = default;
  ~PluginModule () { g_clear_pointer (&module, g_module_close); }
  PluginModule (const PluginModule &) = delete;
  PluginModule &operator= (const PluginModule &) = delete;
};

/* Loads the module at path (absolute, so that the loader does not search for it) and finds its entry
 * points; FALSE with one line said. */
gboolean plugin_module_load (const char *path, PluginModule &plugin);
