/* The recording fake of the three platform libraries that the unit tests and the fuzzer link. */
#include "fake_host.h"

#include <algorithm>
#include <cstdio>
#include <memory>

// Completes the type that the plugin handles by pointer only. The event_declaration functions fill
// its event, event_producer_declare stores a copy under a new id, and freeing the declaration
// leaves that copy in place.
struct _EventDeclaration {
  fake::Event event;
};

// Lives on the stack of answer_of while a value callback runs; event_set_value writes into it. The
// answered flag tells an answer of 0 from no answer at all.
struct _EventValueRequest {
  std::string key;
  bool answered = false;
  int value = 0;
};

namespace fake {
namespace {

// All that the fake remembers between two resets, shared by the test-side functions in namespace
// fake and the C functions that the plugin calls.
struct State {
  Settings settings;
  std::vector<std::string> calls;
  std::vector<LogLine> logs;
  // Keyed by event id. Which slot an event belongs to is kept in the plugin's own table, so going
  // from slot to event takes both.
  std::map<int, Event> declared;
  // The plugin's own structure, borrowed from corvane_plugin_dbus_init until
  // corvane_plugin_dbus_deinit.
  CorvanePlugin *base = nullptr;
  gpointer host_context = nullptr;
  // Replies whose memory is still in use. A reset leaves the count alone, because a reply that is
  // still held will lower it when it is freed later.
  int replies_alive = 0;
};

// Allocated on first use and not destroyed, so it can still be used while other static objects are
// torn down at exit.
State &state ()
{
  static State *s = new State ();
  return *s;
}

/* Stands for the event system's producer: only its address is used. */
int producer_token;
EventProducer *producer () { return reinterpret_cast<EventProducer *> (&producer_token); }

// Makes a null string visible as "(null)"; building a std::string from a null pointer is
// undefined.
std::string text (const char *s) { return s != nullptr ? s : "(null)"; }

// Appends the call first and then runs the test's hook. Functions that record before they act,
// such as corvane_plugin_undeclare_event, thus let the hook step in while the old state still
// holds.
void record (std::string call)
{
  static bool in_hook = false; /* a call recorded from within the hook does not run it again */
  state ().calls.push_back (std::move (call));
  if (state ().settings.on_call && !in_hook) {
    in_hook = true;
    std::string recorded = state ().calls.back (); /* the hook may record more calls */
    state ().settings.on_call (recorded);
    in_hook = false;
  }
}

std::string type_name (int type)
{
  switch (type) {
  case EVENT_VALUE_INT:
    return "INT";
  case EVENT_VALUE_BOOL:
    return "BOOL";
  case EVENT_VALUE_STRING:
    return "STRING";
  default:
    return "TYPE" + std::to_string (type);
  }
}

// Returns the first key of that name, so a duplicate added later is not reached. The pointer lasts
// until another key is added.
Key *find_key (Event &event, const char *name)
{
  for (auto &key : event.keys)
    if (key.name == text (name))
      return &key;
  return nullptr;
}

/* A key that the plugin configures before adding it is an error the tests must see. */
Key &key_of (EventDeclaration *declaration, const char *name)
{
  Key *key = find_key (declaration->event, name);
  if (key == nullptr) {
    record ("ERROR: no key " + text (name));
    declaration->event.keys.push_back (Key{});
    declaration->event.keys.back ().name = text (name);
    return declaration->event.keys.back ();
  }
  return *key;
}

void log_recorder (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  // The fatal and recursion flags are masked off, so that log_texts can compare levels for
  // equality. Of the domain only its presence is kept.
  state ().logs.push_back (
      LogLine{GLogLevelFlags (level & G_LOG_LEVEL_MASK), domain != nullptr, text (message)});
  // Serious messages are printed as well, because a fatal one ends the process and the recorded
  // list with it.
  if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 ||
      g_getenv ("FAKE_LOG_VERBOSE") != nullptr)
    fprintf (stderr, "log(%d): %s\n", level & G_LOG_LEVEL_MASK, text (message).c_str ());
}

// The key must have a callback; the callers check that. -1000 stands for a callback that returned
// without setting a value, which 0 could not show as it is a real answer.
int answer_of (const Key &key)
{
  EventValueRequest request;
  request.key = key.name;
  key.callback (&request, key.user_data);
  if (!request.answered)
    return -1000;
  return request.value;
}

void free_counted (gpointer) { state ().replies_alive--; }

} // namespace

const Key *Event::key (const std::string &name) const
{
  for (const auto &k : keys)
    if (k.name == name)
      return &k;
  return nullptr;
}

// Puts the fake back to its starting state and routes GLib's log messages to log_recorder.
void reset ()
{
  State &s = state ();
  // Must come before the settings are overwritten, which would lose the pointer without giving up
  // its reference.
  g_clear_pointer (&s.settings.reply, g_variant_unref);
  s.settings = Settings{};
  s.calls.clear ();
  s.logs.clear ();
  s.declared.clear ();
  s.base = nullptr;
  s.host_context = nullptr;
  g_log_set_default_handler (log_recorder, nullptr);
}

Settings &settings () { return state ().settings; }

// Replaces the reply for later property reads and takes over a floating value. Null removes the
// reply, which makes those reads fail.
void set_reply (GVariant *reply)
{
  Settings &s = settings ();
  g_clear_pointer (&s.reply, g_variant_unref);
  if (reply == nullptr)
    return;
  /* Serialised data is copied for every read; a value not in normal form may have none. */
  g_autoptr (GVariant) sunk = g_variant_ref_sink (reply);
  // Kept in normal form with a full reference of its own; the value passed in is let go when sunk
  // goes out of scope.
  s.reply = g_variant_take_ref (g_variant_get_normal_form (sunk));
}

// Wraps the dictionary in a tuple holding one variant, the form in which D-Bus answers a property
// read.
void set_status (GVariant *dictionary) { set_reply (g_variant_new ("(v)", dictionary)); }

int replies_alive () { return state ().replies_alive; }

const std::vector<std::string> &calls () { return state ().calls; }

// The mark is an earlier size of calls (): with 5 calls and a mark of 3 it returns the last two. A
// mark beyond the end, as after clear_calls, gives an empty list.
std::vector<std::string> calls_since (size_t mark)
{
  const auto &all = state ().calls;
  return std::vector<std::string> (all.begin () + std::min (mark, all.size ()), all.end ());
}

void clear_calls () { state ().calls.clear (); }

const std::vector<LogLine> &logs () { return state ().logs; }

// Matches one exact level; the recorder has already removed the extra flags.
std::vector<std::string> log_texts (GLogLevelFlags level)
{
  std::vector<std::string> texts;
  for (const auto &line : state ().logs)
    if (line.level == level)
      texts.push_back (line.message);
  return texts;
}

void clear_logs () { state ().logs.clear (); }

const std::map<int, Event> &declared () { return state ().declared; }

// Copies the plugin's table of slots and ids into an ordered map. It is empty before
// corvane_plugin_dbus_init and after corvane_plugin_dbus_deinit.
std::map<int, int> slots ()
{
  std::map<int, int> table;
  CorvanePlugin *b = state ().base;
  if (b == nullptr || b->events == nullptr)
    return table;
  GHashTableIter iter;
  gpointer slot, id;
  g_hash_table_iter_init (&iter, b->events);
  // Slots and ids are integers stored in the pointers themselves, so there is nothing to
  // dereference.
  while (g_hash_table_iter_next (&iter, &slot, &id))
    table[GPOINTER_TO_INT (slot)] = GPOINTER_TO_INT (id);
  return table;
}

// Goes from slot to id through the plugin's table and from id to event through the declared map;
// null if either step finds nothing.
const Event *event_at_slot (int slot)
{
  auto table = slots ();
  auto it = table.find (slot);
  if (it == table.end ())
    return nullptr;
  auto event = state ().declared.find (it->second);
  return event == state ().declared.end () ? nullptr : &event->second;
}

// Lists answers by ascending id as "1/disruption=0". The map is walked while callbacks run, so
// none of them may undeclare an event.
std::vector<std::string> ask_all ()
{
  std::vector<std::string> answers;
  for (const auto &[id, event] : state ().declared)
    for (const auto &key : event.keys)
      if (key.callback != nullptr)
        answers.push_back (std::to_string (id) + "/" + key.name + "=" + std::to_string (answer_of (key)));
  return answers;
}

// No value means that the slot, the key or its callback is missing; -1000 means that the callback
// ran and did not answer.
std::optional<int> ask (int slot, const std::string &name)
{
  const Event *event = event_at_slot (slot);
  if (event == nullptr)
    return std::nullopt;
  const Key *key = event->key (name);
  if (key == nullptr || key->callback == nullptr)
    return std::nullopt;
  return answer_of (*key);
}

gpointer last_host_context () { return state ().host_context; }

// Maps each reason's name to a pair of a number and a boolean. The result is floating, and
// set_status takes it over.
GVariant *status (std::initializer_list<Reason> reasons)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  for (const auto &r : reasons)
    g_variant_builder_add (&builder, "{sv}", r.name, g_variant_new ("(ib)", r.code, r.state));
  return g_variant_builder_end (&builder);
}

// Like status, but with values of whatever type the test passes in.
GVariant *status_of (std::initializer_list<std::pair<const char *, GVariant *>> entries)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  for (const auto &[name, value] : entries)
    g_variant_builder_add (&builder, "{sv}", name, value);
  return g_variant_builder_end (&builder);
}

CorvanePlugin *base () { return state ().base; }

} // namespace fake

using fake::record;
using fake::state;
using fake::text;

extern "C" {

/* Radar utility library. */

gboolean kro_is_radar_channel_available (int *channel)
{
  record ("kro_is_radar_channel_available");
  if (!state ().settings.radar_channel) {
    *channel = 12345; /* whatever the library leaves there must not matter */
    return FALSE;
  }
  *channel = *state ().settings.radar_channel;
  return TRUE;
}

/* Host plugin library. */

gboolean corvane_plugin_dbus_init (CorvanePlugin *plugin, gpointer host_context)
{
  record ("dbus_init");
  plugin->producer = fake::producer ();
  // Needs no free functions, as keys and values are plain integers.
  plugin->events = g_hash_table_new (g_direct_hash, g_direct_equal);
  state ().base = plugin;
  state ().host_context = host_context;
  return TRUE;
}

// Records all arguments, the user data as a number, and fails just for the channel that the
// settings name, so a test can break one connection among several.
gboolean corvane_plugin_dbus_setup_connection (CorvanePlugin *, int channel, const char *service_name,
                                               const char *object_path, const char *interface_name,
                                               const char *properties_interface, gpointer user_data)
{
  record ("setup_connection(" + std::to_string (channel) + ", " + text (service_name) + ", " +
          text (object_path) + ", " + text (interface_name) + ", " + text (properties_interface) + ", " +
          std::to_string (GPOINTER_TO_SIZE (user_data)) + ")");
  return channel != state ().settings.fail_connection_at;
}

GVariant *corvane_plugin_dbus_get_property (CorvanePlugin *, int channel, GVariant *parameters,
                                            GError **error)
{
  // Takes over a floating value, so parameters built in the call itself are freed when this
  // function returns.
  g_autoptr (GVariant) owned = g_variant_ref_sink (parameters);
  g_autofree char *printed = g_variant_print (owned, FALSE);
  record ("get_property(" + std::to_string (channel) + ", " + printed + ")");

  const fake::Settings &s = state ().settings;
  // Without a reply the read fails. The error is set only if the test gave a text, so a null
  // result can also come without one.
  if (s.reply == nullptr) {
    if (s.property_error)
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, s.property_error->c_str ());
    return nullptr;
  }
  /* A fresh copy per read, whose memory tells when the plugin let go of every part of it. */
  gsize size = g_variant_get_size (s.reply);
  gpointer data = g_memdup2 (g_variant_get_data (s.reply), size);
  GBytes *bytes = g_bytes_new_with_free_func (
      data, size,
      [] (gpointer p) {
        g_free (p);
        fake::free_counted (p);
      },
      data);
  state ().replies_alive++;
  // FALSE has GVariant check the bytes itself, as for data received from elsewhere.
  GVariant *reply = g_variant_new_from_bytes (g_variant_get_type (s.reply), bytes, FALSE);
  // The variant and the parts taken from it hold their own references to these bytes, so the free
  // function runs, and the count drops, once the last of them is released.
  g_bytes_unref (bytes);
  return g_variant_ref_sink (reply);
}

gboolean corvane_plugin_dbus_setup_signal (CorvanePlugin *, int channel, const char *signal_name,
                                           GError **error)
{
  record ("setup_signal(" + std::to_string (channel) + ", " + text (signal_name) + ")");
  const fake::Settings &s = state ().settings;
  // An error text is optional here too, so a failed subscription may leave the error unset.
  if (!s.subscribe_ok && s.subscribe_error)
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, s.subscribe_error->c_str ());
  return s.subscribe_ok;
}

// The counterpart of fake::event_at_slot for the C functions: it uses the plugin passed in and
// returns an event that can be changed.
static fake::Event *event_in_slot (CorvanePlugin *plugin, int slot)
{
  gpointer id;
  // The extended lookup tells a missing slot from a stored id of 0, which a plain lookup would
  // return as null as well.
  if (plugin->events == nullptr ||
      !g_hash_table_lookup_extended (plugin->events, GINT_TO_POINTER (slot), nullptr, &id))
    return nullptr;
  auto it = state ().declared.find (GPOINTER_TO_INT (id));
  return it == state ().declared.end () ? nullptr : &it->second;
}

/* An update sets the kept value, as the event system would. */
static void store_update (fake::Event *event, const char *key, gconstpointer value)
{
  if (event == nullptr)
    return;
  fake::Key *k = fake::find_key (*event, key);
  // A key with a callback gets its value by asking, so an update does not touch it; an unknown key
  // is ignored.
  if (k != nullptr && k->callback == nullptr) {
    k->has_value = true;
    k->int_value = *static_cast<const int *> (value);
  }
}

gboolean corvane_plugin_dispatch_event_list (CorvanePlugin *plugin, int slot, GList *values, GError **error)
{
  std::string call = "dispatch_list(" + std::to_string (slot);
  fake::Event *event = event_in_slot (plugin, slot);
  // Each round uses two links, a key and a pointer to its number, so "reason" with 4 for slot 2 is
  // recorded as "dispatch_list(2, reason=4)". A key at the end without a partner is recorded as
  // such and ends the walk.
  for (GList *l = values; l != nullptr; l = l->next) {
    const char *key = static_cast<const char *> (l->data);
    if (l->next == nullptr) {
      call += ", " + text (key) + "=<missing value>";
      break;
    }
    l = l->next;
    call += ", " + text (key) + "=" + std::to_string (*static_cast<const int *> (l->data));
    store_update (event, key, l->data);
  }
  record (call + ")");

  const fake::Settings &s = state ().settings;
  // A slot without an event fails as well, whatever the settings say.
  if (!s.dispatch_ok || event == nullptr) {
    if (s.dispatch_error)
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, s.dispatch_error->c_str ());
    return FALSE;
  }
  return TRUE;
}

// The form for a single key: it has no error argument, so failure shows in the result alone.
gboolean corvane_plugin_dispatch_event (CorvanePlugin *plugin, int slot, const char *key, gconstpointer value)
{
  record ("dispatch(" + std::to_string (slot) + ", " + text (key) + "=" +
          std::to_string (*static_cast<const int *> (value)) + ")");
  fake::Event *event = event_in_slot (plugin, slot);
  store_update (event, key, value);
  return state ().settings.dispatch_ok && event != nullptr;
}

// Removes the event by its id and the slot from the plugin's table, so that the two stay in step.
// An empty slot gives FALSE, with the call still recorded.
gboolean corvane_plugin_undeclare_event (CorvanePlugin *plugin, int slot)
{
  record ("undeclare(" + std::to_string (slot) + ")");
  gpointer id;
  if (plugin->events == nullptr ||
      !g_hash_table_lookup_extended (plugin->events, GINT_TO_POINTER (slot), nullptr, &id))
    return FALSE;
  state ().declared.erase (GPOINTER_TO_INT (id));
  g_hash_table_remove (plugin->events, GINT_TO_POINTER (slot));
  return TRUE;
}

// Drops the slot table but leaves the declared events, so a test can still see which ones the
// plugin did not withdraw.
gboolean corvane_plugin_dbus_deinit (CorvanePlugin *plugin)
{
  record ("dbus_deinit");
  g_clear_pointer (&plugin->events, g_hash_table_unref);
  state ().base = nullptr;
  return TRUE;
}

/* Event library. */

EventDeclaration *event_declaration_new (int flags)
{
  record ("new(" + std::to_string (flags) + ")");
  return new EventDeclaration ();
}

// Recorded like the creation, so a test can match each "new" with a "free".
void event_declaration_free (EventDeclaration *declaration)
{
  record ("free");
  delete declaration;
}

void event_declaration_add_key_value (EventDeclaration *declaration, const char *key, gconstpointer value,
                                      int type)
{
  fake::Key k;
  k.name = text (key);
  k.type = type;
  k.has_value = true;
  std::string shown;
  // The type decides how the untyped pointer is read: as the text itself for a string, otherwise
  // as the address of an int, booleans included.
  if (type == EVENT_VALUE_STRING) {
    k.string_value = text (static_cast<const char *> (value));
    shown = k.string_value;
  } else {
    k.int_value = *static_cast<const int *> (value);
    shown = std::to_string (k.int_value);
  }
  record ("add_key_value(" + k.name + ", " + fake::type_name (type) + " " + shown + ")");
  declaration->event.keys.push_back (std::move (k));
}

// Adds a key without a value; an update can supply one later through store_update, or a callback
// can answer for it.
void event_declaration_add_key (EventDeclaration *declaration, const char *key, int type)
{
  record ("add_key(" + text (key) + ", " + fake::type_name (type) + ")");
  fake::Key k;
  k.name = text (key);
  k.type = type;
  declaration->event.keys.push_back (std::move (k));
}

void event_declaration_set_nice_names (EventDeclaration *declaration, const char *key,
                                       const char *key_nice_name, const char *value_nice_name)
{
  record ("nice_names(" + text (key) + ", " + text (key_nice_name) + ", " + text (value_nice_name) + ")");
  fake::Key &k = fake::key_of (declaration, key);
  k.has_nice_names = true;
  // A null name is kept as no value, which stays distinct from an empty name.
  k.key_nice_name = key_nice_name ? std::optional<std::string> (key_nice_name) : std::nullopt;
  k.value_nice_name = value_nice_name ? std::optional<std::string> (value_nice_name) : std::nullopt;
}

void event_declaration_set_name_space (EventDeclaration *declaration, const char *key, const char *name_space)
{
  record ("name_space(" + text (key) + ", " + text (name_space) + ")");
  fake::key_of (declaration, key).name_space = text (name_space);
}

void event_declaration_add_key_tag (EventDeclaration *declaration, const char *key, const char *tag)
{
  record ("tag(" + text (key) + ", " + text (tag) + ")");
  // Tags add up in the order given, whereas a second name space would replace the first.
  fake::key_of (declaration, key).tags.push_back (text (tag));
}

// Stores the callback without calling it; ask and ask_all do that later, with the same user data.
// From then on store_update leaves the key alone.
void event_declaration_set_property (EventDeclaration *declaration, const char *key,
                                     EventValueCallback callback, gpointer user_data)
{
  record ("set_property(" + text (key) + ")");
  fake::Key &k = fake::key_of (declaration, key);
  k.callback = callback;
  k.user_data = user_data;
}

// Stores a copy under the next id, so the caller keeps the declaration and has to free it.
// Entering the id in the slot table is left to the plugin.
int event_producer_declare (EventProducer *producer, EventDeclaration *declaration)
{
  int id = state ().settings.next_id++;
  // A pointer other than the one handed out by corvane_plugin_dbus_init is marked in the recorded
  // call.
  record ("declare -> " + std::to_string (id) + (producer == fake::producer () ? "" : " (wrong producer)"));
  fake::Event event = declaration->event;
  event.id = id;
  state ().declared[id] = std::move (event);
  return id;
}

// Called by a value callback to answer the request it was given. An answer for another key is
// recorded as an error, yet still stored.
gboolean event_set_value (EventValueRequest *request, const char *key, gconstpointer value)
{
  if (request->key != text (key))
    record ("ERROR: answer for " + text (key) + " to a request for " + request->key);
  request->answered = true;
  request->value = *static_cast<const int *> (value);
  return TRUE;
}

} // extern "C"
