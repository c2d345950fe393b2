/* The binding of the plugin's calls: the contract's functions, each entered on the host's main context. */
#include "corvane_plugin_host.h"

#include "name_watch.h"
#include "plugin_state.h"
#include "property_reads.h"
#include "service_presence.h"
#include "signal_inbox.h"
#include "signal_subscriptions.h"

#include <cstdlib>

namespace {

PluginState *state_of (CorvanePlugin *plugin)
{
  return plugin != nullptr ? static_cast<PluginState *> (plugin->host_private) : nullptr;
}

/* Holds the state's context for one entry: acquired (so that a call from another thread while the
 * loop runs is refused) and pushed as the thread default (so that what GDBus attaches lands there). */
class ContextScope {
public:
  explicit ContextScope (PluginState *state)
      : context_ (state != nullptr ? state->context : nullptr),
        entered_ (context_ != nullptr && g_main_context_acquire (context_))
  {
    if (entered_)
      g_main_context_push_thread_default (context_);
    else if (context_ != nullptr)
      g_critical ("The host plugin library was called outside the thread of its main context");
  }
  ~ContextScope ()
  {
    if (!entered_)
      return;
    g_main_context_pop_thread_default (context_);
    g_main_context_release (context_);
  }
  ContextScope (const ContextScope &) = delete;
  ContextScope &operator= (const ContextScope &) = delete;

  /* FALSE, with error set, when the call came from another thread. */
  bool entered (GError **error = nullptr) const
  {
    if (!entered_)
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Called outside the host's main context");
    return entered_;
  }

private:
  GMainContext *context_;
  bool entered_;
};

/* The state and channel of an entry made in scope. */
gboolean lookup_channel (CorvanePlugin *plugin, int index, const ContextScope &scope, PluginState **state,
                         Channel **channel, GError **error)
{
  *state = state_of (plugin);
  if (*state == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "The plugin is not bound to a host");
    return FALSE;
  }
  if (!scope.entered (error))
    return FALSE;
  *channel = plugin_state_find_channel (*state, index);
  if (*channel == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No connection set up for channel %d", index);
    return FALSE;
  }
  return TRUE;
}

/* Events still held when the binding ends would keep value callbacks into a plugin that is about
 * to be freed. */
void withdraw_remaining (PluginState *state)
{
  GHashTable *events = state->plugin->events;
  guint count = 0;
  g_autofree gpointer *slots = g_hash_table_get_keys_as_array (events, &count);
  qsort (slots, count, sizeof (gpointer), event_compare_int_pointers);
  for (guint i = 0; i < count; i++)
    (void) event_producer_withdraw (state->host->producer,
                                    GPOINTER_TO_INT (g_hash_table_lookup (events, slots[i])));
  g_hash_table_remove_all (events);
}

} // namespace

gboolean corvane_plugin_dbus_init (CorvanePlugin *plugin, gpointer host_context)
{
  g_return_val_if_fail (plugin != nullptr, FALSE);
  g_return_val_if_fail (host_context != nullptr, FALSE);
  g_return_val_if_fail (plugin->host_private == nullptr, FALSE);

  PluginState *state = plugin_state_new (plugin, static_cast<CorvaneHost *> (host_context));
  state->inbox = signal_inbox_new (state->host->connection, state->context, state->host->signal_backlog,
                                   deliver_signal, service_fell_behind, state);

  plugin->producer = state->host->producer;
  plugin->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  plugin->host_private = state;
  return TRUE;
}

gboolean corvane_plugin_dbus_setup_connection (CorvanePlugin *plugin, int channel_index,
                                               const char *service_name, const char *object_path,
                                               const char *interface_name, const char *properties_interface,
                                               gpointer)
{
  PluginState *state = state_of (plugin);
  if (state == nullptr) {
    g_warning ("Cannot set up channel %d: the plugin is not bound to a host", channel_index);
    return FALSE;
  }
  ContextScope scope (state);
  if (!scope.entered ())
    return FALSE;
  if (service_name == nullptr || !g_dbus_is_name (service_name) || object_path == nullptr ||
      !g_variant_is_object_path (object_path) || interface_name == nullptr ||
      !g_dbus_is_interface_name (interface_name) || properties_interface == nullptr ||
      !g_dbus_is_interface_name (properties_interface)) {
    g_warning ("Cannot set up channel %d: invalid D-Bus name or path", channel_index);
    return FALSE;
  }
  if (plugin_state_find_channel (state, channel_index) != nullptr) {
    g_warning ("Cannot set up channel %d: it is set up already", channel_index);
    return FALSE;
  }

  name_watch_start (plugin_state_add_channel (state, channel_index, service_name, object_path, interface_name,
                                              properties_interface));
  return TRUE;
}

GVariant *corvane_plugin_dbus_get_property (CorvanePlugin *plugin, int channel_index, GVariant *parameters,
                                            GError **error)
{
  g_autoptr (GVariant) owned = parameters != nullptr ? g_variant_ref_sink (parameters) : nullptr;
  PluginState *state = nullptr;
  Channel *channel = nullptr;

  ContextScope scope (state_of (plugin));
  if (!lookup_channel (plugin, channel_index, scope, &state, &channel, error))
    return nullptr;
  if (owned == nullptr || !g_variant_is_of_type (owned, G_VARIANT_TYPE_TUPLE)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                 "The parameters of a property read must be a tuple");
    return nullptr;
  }
  return property_read (channel, owned, error);
}

gboolean corvane_plugin_dbus_setup_signal (CorvanePlugin *plugin, int channel_index, const char *signal_name,
                                           GError **error)
{
  PluginState *state = nullptr;
  Channel *channel = nullptr;

  ContextScope scope (state_of (plugin));
  if (!lookup_channel (plugin, channel_index, scope, &state, &channel, error))
    return FALSE;
  if (signal_name == nullptr || !g_dbus_is_member_name (signal_name)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid signal name %s",
                 signal_name != nullptr ? signal_name : "(null)");
    return FALSE;
  }
  if (!state->up || channel->owner == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "%s is not on the bus",
                 channel->service_name.c_str ());
    return FALSE;
  }

  channel_setup_signal (channel, signal_name);
  return TRUE;
}

gboolean corvane_plugin_dispatch_event_list (CorvanePlugin *plugin, int slot, GList *values, GError **error)
{
  PluginState *state = state_of (plugin);
  gpointer held = nullptr;

  if (state == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "The plugin is not bound to a host");
    return FALSE;
  }
  ContextScope scope (state);
  if (!scope.entered (error))
    return FALSE;
  if (!g_hash_table_lookup_extended (plugin->events, GINT_TO_POINTER (slot), nullptr, &held)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No event declared in slot %d", slot);
    return FALSE;
  }
  int id = GPOINTER_TO_INT (held);
  if (!event_producer_is_declared (state->host->producer, id)) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The event in slot %d (id %d) is not declared",
                 slot, id);
    return FALSE;
  }
  if (!event_producer_update (state->host->producer, id, values, error)) {
    g_prefix_error (error, "Slot %d: ", slot);
    return FALSE;
  }
  return TRUE;
}

gboolean corvane_plugin_dispatch_event (CorvanePlugin *plugin, int slot, const char *key, gconstpointer value)
{
  GList value_item = {const_cast<gpointer> (value), nullptr, nullptr};
  GList key_item = {const_cast<char *> (key), &value_item, nullptr};
  value_item.prev = &key_item;
  g_autoptr (GError) error = nullptr;

  /* The caller has no error to log: this is the last place that knows why. */
  if (!corvane_plugin_dispatch_event_list (plugin, slot, &key_item, &error)) {
    /* The slot as a field of its own, for the journal. */
    char slot_text[16];
    g_snprintf (slot_text, sizeof slot_text, "%d", slot);
    g_log_structured (G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "CORVANE_EVENT_SLOT", slot_text, "MESSAGE",
                      "Update of %s failed: %s", key != nullptr ? key : "(null)", error->message);
    return FALSE;
  }
  return TRUE;
}

gboolean corvane_plugin_undeclare_event (CorvanePlugin *plugin, int slot)
{
  PluginState *state = state_of (plugin);
  gpointer held = nullptr;

  if (state == nullptr)
    return FALSE;
  ContextScope scope (state);
  if (!scope.entered ())
    return FALSE;
  if (!g_hash_table_lookup_extended (plugin->events, GINT_TO_POINTER (slot), nullptr, &held))
    return TRUE;
  (void) event_producer_withdraw (state->host->producer, GPOINTER_TO_INT (held));
  g_hash_table_remove (plugin->events, GINT_TO_POINTER (slot));
  return TRUE;
}

gboolean corvane_plugin_dbus_deinit (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  if (state == nullptr)
    return FALSE;
  {
    ContextScope scope (state);
    if (!scope.entered ())
      return FALSE;
    name_watch_end_all (state);
    signal_inbox_close (state->inbox);
    state->inbox = nullptr;
    service_stop_retrying (state);
    state->up = FALSE;
    withdraw_remaining (state);
  }
  /* The destroy notifies still to come hold their own references: nothing runs here. */
  state->plugin = nullptr;
  g_clear_pointer (&plugin->events, g_hash_table_unref);
  plugin->producer = nullptr;
  plugin->host_private = nullptr;
  plugin_state_unref (state);
  return TRUE;
}

gboolean corvane_plugin_host_service_is_up (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  return state != nullptr && state->up;
}

char *corvane_plugin_host_watched_names (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  g_autoptr (GString) names = g_string_new (nullptr);
  for (guint i = 0; state != nullptr && i < state->channels->len; i++) {
    Channel *channel = static_cast<Channel *> (state->channels->pdata[i]);
    g_string_append_printf (names, "%s%s", names->len > 0 ? ", " : "", channel->service_name.c_str ());
  }
  return g_string_free (g_steal_pointer (&names), FALSE);
}

void corvane_plugin_host_shutdown (CorvanePlugin *plugin)
{
  PluginState *state = state_of (plugin);
  if (state == nullptr)
    return;
  ContextScope scope (state);
  if (!scope.entered ())
    return;
  name_watch_end_all (state);
  service_go_down (state);
}
