/* The null host: the platform functions the plugin calls, each doing nothing but what it must. */
#include "null_host.h"

#include "corvane_plugin.h"
#include "kro_radar.h"

namespace {

// Holds one reference of its own, or null until a reply is set.
GVariant *prepared_reply;
// Runs on for the whole process: corvane_plugin_dbus_deinit does not reset it, so a plugin started
// again gets new ids.
int next_id;
/* Stands for the producer, the declarations and the host context: nobody looks inside. */
char opaque;

} // namespace

void null_host_set_reply (GVariant *reply)
{
  // The old reply is released before the new one is stored, so handing in the same pointer again
  // needs a further reference.
  g_clear_pointer (&prepared_reply, g_variant_unref);
  prepared_reply = reply;
}

gpointer null_host_context (void) { return &opaque; }

extern "C" {

gboolean kro_is_radar_channel_available (int *channel)
{
  *channel = 1;
  return TRUE;
}

gboolean corvane_plugin_dbus_init (CorvanePlugin *plugin, gpointer)
{
  plugin->producer = reinterpret_cast<EventProducer *> (&opaque);
  // Made without destroy functions: keys are compared as plain pointers or integers, and whatever
  // is stored in the table must be freed by whoever put it there.
  plugin->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  return TRUE;
}

gboolean corvane_plugin_dbus_setup_connection (CorvanePlugin *, int, const char *, const char *, const char *,
                                               const char *, gpointer)
{
  return TRUE;
}

GVariant *corvane_plugin_dbus_get_property (CorvanePlugin *, int, GVariant *parameters, GError **)
{
  /* The parameters are floating and ours to consume. */
  g_variant_unref (g_variant_ref_sink (parameters));
  // Each caller gets a reference to release, while the file's own keeps the reply alive for the
  // next read. With no reply set the result is null and the GError stays unset.
  return prepared_reply != nullptr ? g_variant_ref (prepared_reply) : nullptr;
}

gboolean corvane_plugin_dbus_setup_signal (CorvanePlugin *, int, const char *, GError **) { return TRUE; }

gboolean corvane_plugin_dispatch_event_list (CorvanePlugin *, int, GList *, GError **) { return TRUE; }

gboolean corvane_plugin_dispatch_event (CorvanePlugin *, int, const char *, gconstpointer) { return TRUE; }

gboolean corvane_plugin_undeclare_event (CorvanePlugin *, int) { return TRUE; }

gboolean corvane_plugin_dbus_deinit (CorvanePlugin *plugin)
{
  // Clears the field as well, so a second call finds null and does nothing. The producer is a
  // static address and needs no release.
  g_clear_pointer (&plugin->events, g_hash_table_unref);
  return TRUE;
}

// Every declaration is the same static byte, which is why event_declaration_free must not free it.
EventDeclaration *event_declaration_new (int) { return reinterpret_cast<EventDeclaration *> (&opaque); }

void event_declaration_free (EventDeclaration *) {}
void event_declaration_add_key_value (EventDeclaration *, const char *, gconstpointer, int) {}
void event_declaration_add_key (EventDeclaration *, const char *, int) {}
void event_declaration_set_nice_names (EventDeclaration *, const char *, const char *, const char *) {}
void event_declaration_set_name_space (EventDeclaration *, const char *, const char *) {}
void event_declaration_add_key_tag (EventDeclaration *, const char *, const char *) {}
void event_declaration_set_property (EventDeclaration *, const char *, EventValueCallback, gpointer) {}

// Increments before returning, so the first declaration gets 1, the next 2, and 0 is not a first
// id.
int event_producer_declare (EventProducer *, EventDeclaration *) { return ++next_id; }

gboolean event_set_value (EventValueRequest *, const char *, gconstpointer) { return TRUE; }

} // extern "C"
