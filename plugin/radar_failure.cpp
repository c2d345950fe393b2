/* The radar failure plugin: declares the radar service's failure reasons as events and forwards
 * every change of their state. */
#include "radar_failure.h"

#include <memory>

#include "kro_radar.h"

namespace {

/* The radar service on D-Bus. */
constexpr const char kServiceName[] = "com.brov.Radar1";
constexpr const char kObjectPath[] = "/com/brov/Radar1";
constexpr const char kInterfaceName[] = "com.brov.Radar1";
constexpr const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr const char kFailureStatusProperty[] = "FailureStatus";
constexpr const char kFailureSignal[] = "RadarFailure";

/* The reason that also drives the tampering and scene-change events. */
constexpr const char kSaturation[] = "Saturation";

/* Event keys. */
constexpr const char kKeyChannel[] = "channel";
constexpr const char kKeyReason[] = "reason";
constexpr const char kKeyDisruption[] = "disruption";
constexpr const char kKeyTampering[] = "tampering";
constexpr const char kKeySource[] = "Source";
constexpr const char kKeyState[] = "State";
constexpr const char kKeyTopic0[] = "topic0";
constexpr const char kKeyTopic1[] = "topic1";
constexpr const char kKeyTopic2[] = "topic2";

/* Topic namespaces and tags. */
constexpr const char kNsOnvif[] = "tns1";
constexpr const char kNsBrov[] = "tnsbrov";
constexpr const char kTagSource[] = "onvif-source";
constexpr const char kTagData[] = "onvif-data";
constexpr const char kTagReferenceToken[] = "wstype:tt:ReferenceToken";
constexpr const char kTagApplicationData[] = "isApplicationData";

/* One level of an event's topic. */
struct TopicLevel {
  const char *key;
  const char *value;
  const char *value_nice_name; /* NULL: no nice-names call for the level */
  const char *name_space;
};

constexpr TopicLevel kFailureTopic[] = {
    {kKeyTopic0, "Device", "Device", kNsOnvif},
    {kKeyTopic1, "HardwareFailure", "Hardware failure", kNsBrov},
    {kKeyTopic2, "RadarFailure", "Radar data failure", kNsBrov},
};
constexpr TopicLevel kTamperingTopic[] = {
    {kKeyTopic0, "RadarSource", nullptr, kNsOnvif},
    {kKeyTopic1, "Tampering", "Radar tampering", kNsBrov},
};
constexpr TopicLevel kSceneChangeTopic[] = {
    {kKeyTopic0, "VideoSource", nullptr, kNsOnvif},
    {kKeyTopic1, "GlobalSceneChange", nullptr, kNsOnvif},
    {kKeyTopic2, "AnalyticsService", nullptr, kNsOnvif},
};

/* The "State" answer of the scene-change event, by channel index - 1. */
int scene_states[2];

/* The largest reason code whose tables (2n cells) and event slots (up to 2n + 3 with one channel)
 * still fit in a signed 32-bit int, n being the code + 1. */
constexpr gint64 kMaxReasonCode = (G_MAXINT32 - 3) / 2 - 1;

struct DeclarationFree {
  void operator() (EventDeclaration *declaration) const { event_declaration_free (declaration); }
};
using Declaration = std::unique_ptr<EventDeclaration, DeclarationFree>;

CorvanePlugin *base_of (RadarFailurePlugin *plugin) { return &plugin->base; }

int failure_slot (const RadarFailurePlugin *plugin, int channel, int reason)
{
  if (channel == ANY_CHANNEL)
    return reason;
  return reason + channel * (plugin->reason_count + 2);
}

int tampering_slot (const RadarFailurePlugin *plugin, int channel)
{
  return plugin->reason_count + channel * (plugin->reason_count + 2);
}

int failure_cell (const RadarFailurePlugin *plugin, int channel, int reason)
{
  if (channel == ANY_CHANNEL)
    return plugin->reason_count + reason;
  return plugin->reason_count * (channel - 1) + reason;
}

/* A filled context record is the plugin's own account of a declared failure event. */
bool failure_declared (const RadarFailurePlugin *plugin, int cell)
{
  return plugin->contexts != nullptr && plugin->contexts[cell].plugin != nullptr;
}

/* Visits each entry of a failure-status dictionary that the tables can hold, in dictionary order:
 * "(ib)" with a code from 0 to kMaxReasonCode. With warn set, every other entry is named in a
 * warning; the later walks over the same dictionary skip the same entries quietly. */
template <typename Visit> void for_each_reason (GVariant *dictionary, bool warn, Visit &&visit)
{
  GVariantIter iter;
  const char *name;
  GVariant *value;

  g_variant_iter_init (&iter, dictionary);
  while (g_variant_iter_loop (&iter, "{&sv}", &name, &value)) {
    if (!g_variant_is_of_type (value, G_VARIANT_TYPE ("(ib)"))) {
      if (warn)
        g_warning ("Ignoring failure reason \"%s\": unexpected type '%s'", name,
                   g_variant_get_type_string (value));
      continue;
    }
    gint32 code;
    gboolean state;
    g_variant_get (value, "(ib)", &code, &state);
    if (code < 0 || code > kMaxReasonCode) {
      if (warn)
        g_warning ("Ignoring failure reason \"%s\": code %d out of range", name, code);
      continue;
    }
    visit (name, code, state ? 1 : 0);
  }
}

void withdraw_events (RadarFailurePlugin *plugin);

} // namespace

/* Create. */

RadarFailurePlugin *plugin_create (gpointer host_context)
{
  if (host_context == nullptr) {
    g_warning ("Failed to create plugin: NULL argument");
    return nullptr;
  }

  auto *plugin = g_new0 (RadarFailurePlugin, 1);
  plugin->registered = 0;
  plugin->channel_count = 1;
  /* Channel index 1 is published as the radar channel's number, or as 2 on a device without one. */
  if (kro_is_radar_channel_available (&plugin->channel_offset))
    plugin->channel_offset -= 1;
  else
    plugin->channel_offset = 1;

  (void) corvane_plugin_dbus_init (base_of (plugin), host_context);
  plugin->base.service_up = reinterpret_cast<CorvanePluginServiceFunc> (radar_service_up);
  plugin->base.service_down = reinterpret_cast<CorvanePluginServiceFunc> (radar_service_down);
  plugin->base.handle_signal = reinterpret_cast<CorvanePluginSignalFunc> (radar_handle_signal);
  return plugin;
}

int plugin_initialize (RadarFailurePlugin *plugin, gpointer user_data)
{
  if (plugin == nullptr) {
    g_warning ("Failed to initialize plugin: NULL argument");
    return 0;
  }
  for (int channel = 1; channel <= plugin->channel_count; channel++) {
    if (!corvane_plugin_dbus_setup_connection (base_of (plugin), channel, kServiceName, kObjectPath,
                                               kInterfaceName, kPropertiesInterface, user_data))
      return 0;
  }
  return 1;
}

/* Declare. */

namespace {

void add_topic (EventDeclaration *declaration, const TopicLevel *levels, size_t count)
{
  for (size_t i = 0; i < count; i++) {
    event_declaration_add_key_value (declaration, levels[i].key, levels[i].value, EVENT_VALUE_STRING);
    if (levels[i].value_nice_name != nullptr)
      event_declaration_set_nice_names (declaration, levels[i].key, nullptr, levels[i].value_nice_name);
  }
}

void set_topic_name_spaces (EventDeclaration *declaration, const TopicLevel *levels, size_t count)
{
  for (size_t i = 0; i < count; i++)
    event_declaration_set_name_space (declaration, levels[i].key, levels[i].name_space);
}

void declare (RadarFailurePlugin *plugin, int slot, EventDeclaration *declaration)
{
  int id = event_producer_declare (plugin->base.producer, declaration);
  g_hash_table_insert (plugin->base.events, GINT_TO_POINTER (slot), GINT_TO_POINTER (id));
}

gboolean radar_disruption_property_cb (EventValueRequest *request, gpointer user_data)
{
  auto *context = static_cast<PropertyContext *> (user_data);
  return event_set_value (request, kKeyDisruption, &context->plugin->states[context->index]);
}

gboolean radar_state_property_cb (EventValueRequest *request, gpointer user_data)
{
  int channel = GPOINTER_TO_INT (user_data);
  return event_set_value (request, kKeyState, &scene_states[channel - 1]);
}

} // namespace

gboolean radar_register_event (RadarFailurePlugin *plugin, int channel, int reason, const char *reason_name)
{
  Declaration declaration (event_declaration_new (0));
  EventDeclaration *d = declaration.get ();
  int channel_value = channel == ANY_CHANNEL ? -1 : channel + plugin->channel_offset;
  const char *channel_nice_name = channel == ANY_CHANNEL ? "Any" : nullptr;
  int cell = failure_cell (plugin, channel, reason);

  event_declaration_add_key_value (d, kKeyChannel, &channel_value, EVENT_VALUE_INT);
  event_declaration_set_nice_names (d, kKeyChannel, "Channel Identifier", channel_nice_name);
  event_declaration_add_key_value (d, kKeyReason, &reason, EVENT_VALUE_INT);
  event_declaration_set_nice_names (d, kKeyReason, "Reason Code", reason_name);
  event_declaration_add_key (d, kKeyDisruption, EVENT_VALUE_BOOL);
  event_declaration_set_nice_names (d, kKeyDisruption, "Radar Data Disruption", nullptr);
  add_topic (d, kFailureTopic, G_N_ELEMENTS (kFailureTopic));
  set_topic_name_spaces (d, kFailureTopic, G_N_ELEMENTS (kFailureTopic));
  event_declaration_add_key_tag (d, kKeyChannel, kTagSource);
  event_declaration_add_key_tag (d, kKeyReason, kTagData);
  event_declaration_add_key_tag (d, kKeyDisruption, kTagData);

  plugin->contexts[cell] = PropertyContext{plugin, cell};
  event_declaration_set_property (d, kKeyDisruption, radar_disruption_property_cb, &plugin->contexts[cell]);
  declare (plugin, failure_slot (plugin, channel, reason), d);
  return TRUE;
}

gboolean radar_register_tampering_event (RadarFailurePlugin *plugin, int channel, int state)
{
  int published = channel + plugin->channel_offset;
  int slot = tampering_slot (plugin, channel);

  {
    Declaration declaration (event_declaration_new (0));
    EventDeclaration *d = declaration.get ();
    event_declaration_add_key_value (d, kKeyChannel, &published, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, kKeyChannel, "Channel", nullptr);
    event_declaration_add_key_value (d, kKeyTampering, &state, EVENT_VALUE_INT);
    event_declaration_set_nice_names (d, kKeyTampering, "Tampering", nullptr);
    add_topic (d, kTamperingTopic, G_N_ELEMENTS (kTamperingTopic));
    set_topic_name_spaces (d, kTamperingTopic, G_N_ELEMENTS (kTamperingTopic));
    event_declaration_add_key_tag (d, kKeyChannel, kTagSource);
    event_declaration_add_key_tag (d, kKeyTampering, kTagData);
    declare (plugin, slot, d);
  }

  /* "State" is answered from here: it must hold the state the event starts with. */
  scene_states[channel - 1] = state;
  int source = published - 1;
  Declaration declaration (event_declaration_new (0));
  EventDeclaration *d = declaration.get ();
  event_declaration_add_key_value (d, kKeySource, &source, EVENT_VALUE_INT);
  event_declaration_add_key (d, kKeyState, EVENT_VALUE_BOOL);
  add_topic (d, kSceneChangeTopic, G_N_ELEMENTS (kSceneChangeTopic));
  set_topic_name_spaces (d, kSceneChangeTopic, G_N_ELEMENTS (kSceneChangeTopic));
  event_declaration_add_key_tag (d, kKeyTopic1, kTagApplicationData);
  event_declaration_add_key_tag (d, kKeySource, kTagSource);
  event_declaration_add_key_tag (d, kKeySource, kTagReferenceToken);
  event_declaration_add_key_tag (d, kKeyState, kTagData);
  event_declaration_set_property (d, kKeyState, radar_state_property_cb, GINT_TO_POINTER (channel));
  declare (plugin, slot + 1, d);
  return TRUE;
}

/* Start-up. */

void radar_service_up (RadarFailurePlugin *plugin)
{
  for (int channel = 1; channel <= plugin->channel_count; channel++) {
    if (!radar_setup_event (plugin, channel)) {
      g_warning ("Failed to setup radar failure event");
      return;
    }
  }
  if (plugin->failure_status == nullptr)
    return;

  for_each_reason (plugin->failure_status, false, [plugin] (const char *name, int code, int state) {
    int cell = failure_cell (plugin, ANY_CHANNEL, code);
    if (failure_declared (plugin, cell))
      return; /* a code that an earlier entry took */
    plugin->states[cell] = state;
    radar_register_event (plugin, ANY_CHANNEL, code, name);
  });
}

namespace {

/* Sizes the tables from the dictionary's largest code and declares the channel's events. On failure
 * nothing is declared and the tables stay released. */
bool declare_channel (RadarFailurePlugin *plugin, int channel, GVariant *dictionary)
{
  gint64 largest = 0;
  for_each_reason (dictionary, true,
                   [&largest] (const char *, int code, int) { largest = MAX (largest, code); });

  int count = static_cast<int> (largest + 1);
  g_autofree int *states = g_try_new0 (int, 2 * static_cast<gsize> (count));
  g_autofree PropertyContext *contexts = g_try_new0 (PropertyContext, 2 * static_cast<gsize> (count));
  if (states == nullptr || contexts == nullptr) {
    g_warning ("Could not allocate the tables for %d failure reasons", count);
    return false;
  }
  plugin->reason_count = count;
  plugin->states = static_cast<int *> (g_steal_pointer (&states));
  plugin->contexts = static_cast<PropertyContext *> (g_steal_pointer (&contexts));

  bool tampering_declared = false;
  for_each_reason (dictionary, false, [&] (const char *name, int code, int state) {
    int cell = failure_cell (plugin, channel, code);
    if (failure_declared (plugin, cell)) {
      /* Its slot holds the first entry's event, which must stay reachable for the withdrawal. */
      g_warning ("Ignoring failure reason \"%s\": code %d is taken by an earlier reason", name, code);
      return;
    }
    plugin->states[cell] = state;
    radar_register_event (plugin, channel, code, name);
    if (g_strcmp0 (name, kSaturation) != 0)
      return;
    if (tampering_declared) {
      /* The channel has one pair of slots for them: a second pair would push the first out. */
      g_warning ("Ignoring failure reason \"%s\" with code %d for tampering: an earlier entry declared it",
                 name, code);
      return;
    }
    tampering_declared = true;
    radar_register_tampering_event (plugin, channel, state);
  });
  plugin->failure_status = g_variant_ref (dictionary);
  return true;
}

} // namespace

int radar_setup_event (RadarFailurePlugin *plugin, int channel)
{
  /* What an earlier start-up declared is numbered by the reason count about to be reset. */
  withdraw_events (plugin);
  plugin->reason_count = 0;

  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
      base_of (plugin), channel, g_variant_new ("(ss)", kInterfaceName, kFailureStatusProperty), &error);
  if (reply == nullptr) {
    g_warning ("Could not get property %s: %s", kFailureStatusProperty, error ? error->message : "-");
    return 0;
  }
  if (!g_variant_is_of_type (reply, G_VARIANT_TYPE ("(v)"))) {
    g_warning ("Got unexpected failure status result (%s)", g_variant_get_type_string (reply));
    return 0;
  }
  g_autoptr (GVariant) dictionary = nullptr;
  g_variant_get (reply, "(v)", &dictionary);
  if (!g_variant_is_of_type (dictionary, G_VARIANT_TYPE ("a{sv}"))) {
    g_warning ("Did not get the expected signal (got type '%s')", g_variant_get_type_string (dictionary));
    return 0;
  }
  if (g_variant_n_children (dictionary) == 0)
    g_debug ("Received empty failure state array!");
  else if (!declare_channel (plugin, channel, dictionary))
    return 0;

  if (!corvane_plugin_dbus_setup_signal (base_of (plugin), channel, kFailureSignal, &error)) {
    g_warning ("Could not setup signal callback %s: %s", kFailureSignal, error ? error->message : "-");
    return 0;
  }
  plugin->registered = 1;
  return 1;
}

/* Signal. */

void radar_handle_signal (RadarFailurePlugin *plugin, int channel, GVariant *parameters)
{
  if (!plugin->registered)
    g_error ("Plugin is not registred");
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)"))) {
    g_warning ("Did not get the expected signal (got type '%s')", g_variant_get_type_string (parameters));
    return;
  }

  gint32 code;
  g_autofree char *name = nullptr;
  gboolean signalled;
  g_variant_get (parameters, "(isb)", &code, &name, &signalled);
  int state = signalled ? 1 : 0;

  if (code < 0) {
    /* It would address cells before the tables. */
    g_warning ("Ignoring failure reason \"%s\": code %d out of range", name, code);
    return;
  }
  if (code >= plugin->reason_count) {
    g_debug ("Failure reason \"%s\" not implemented! (%d)", name, code);
    /* The tables and numbering are rebuilt from a fresh read; the start-up withdraws what refers to
     * the old ones first. */
    radar_service_up (plugin);
    return;
  }

  int cell = failure_cell (plugin, channel, code);
  if (plugin->states[cell] == state)
    return;
  plugin->states[cell] = state;
  radar_send_failure_event (plugin, channel, code, state);
  if (g_strcmp0 (name, kSaturation) == 0)
    radar_send_tampering_event (plugin, channel, state);
  plugin->states[failure_cell (plugin, ANY_CHANNEL, code)] = state;
  radar_send_failure_event (plugin, ANY_CHANNEL, code, state);
}

void radar_send_failure_event (RadarFailurePlugin *plugin, int channel, int reason, int state)
{
  /* The host reads the list during the call only: its cells can live on the stack, which spares
   * four allocations and releases on every change. */
  GList cells[4] = {};
  gpointer items[] = {const_cast<char *> (kKeyReason), &reason, const_cast<char *> (kKeyDisruption), &state};
  for (size_t i = 0; i < G_N_ELEMENTS (cells); i++) {
    cells[i].data = items[i];
    cells[i].prev = i > 0 ? &cells[i - 1] : nullptr;
    cells[i].next = i + 1 < G_N_ELEMENTS (cells) ? &cells[i + 1] : nullptr;
  }

  g_autoptr (GError) error = nullptr;
  if (!corvane_plugin_dispatch_event_list (base_of (plugin), failure_slot (plugin, channel, reason), cells,
                                           &error))
    g_debug ("Failure: %s", error ? error->message : "no error");
}

void radar_send_tampering_event (RadarFailurePlugin *plugin, int channel, int state)
{
  /* The assertion is reported at the place that hosts know it by. */
#line 364
  g_assert (channel > 0);
#line 452
  int slot = tampering_slot (plugin, channel);

  if (state != 0)
    (void) corvane_plugin_dispatch_event (base_of (plugin), slot, kKeyTampering, &state);
  /* "State" is answered from here: keep it equal to what the update says. */
  scene_states[channel - 1] = state;
  (void) corvane_plugin_dispatch_event (base_of (plugin), slot + 1, kKeyState, &state);
}

/* Shut-down. */

namespace {

/* Withdraws every event declared for failure_status under the current numbering, then releases the
 * dictionary and the tables: no context record is given up while an event still refers to it. */
void withdraw_events (RadarFailurePlugin *plugin)
{
  CorvanePlugin *base = base_of (plugin);

  if (plugin->failure_status != nullptr) {
    auto withdraw = [plugin, base] (int channel, int code) {
      int cell = failure_cell (plugin, channel, code);
      if (!failure_declared (plugin, cell))
        return; /* a code that an earlier entry took */
      (void) corvane_plugin_undeclare_event (base, failure_slot (plugin, channel, code));
      plugin->contexts[cell] = PropertyContext{};
    };
    for (int channel = 1; channel <= plugin->channel_count; channel++) {
      for_each_reason (plugin->failure_status, false,
                       [&] (const char *, int code, int) { withdraw (channel, code); });
      (void) corvane_plugin_undeclare_event (base, tampering_slot (plugin, channel));
      (void) corvane_plugin_undeclare_event (base, tampering_slot (plugin, channel) + 1);
    }
    for_each_reason (plugin->failure_status, false,
                     [&] (const char *, int code, int) { withdraw (ANY_CHANNEL, code); });
    g_clear_pointer (&plugin->failure_status, g_variant_unref);
  }
  g_clear_pointer (&plugin->states, g_free);
  g_clear_pointer (&plugin->contexts, g_free);
}

bool holds_declarations (const RadarFailurePlugin *plugin)
{
  return plugin->failure_status != nullptr || plugin->states != nullptr || plugin->contexts != nullptr;
}

} // namespace

void radar_service_down (RadarFailurePlugin *plugin)
{
  /* Unregistered, the plugin may still hold what a start-up declared before its subscription
   * failed: that goes too. */
  if (!plugin->registered && !holds_declarations (plugin))
    return;
  withdraw_events (plugin);
  plugin->registered = 0;
}

void plugin_destroy (RadarFailurePlugin *plugin)
{
  if (plugin == nullptr)
    return;
  /* The host may tear down without a service-down first: leave nothing for the event library to
   * call into once the object is gone. */
  withdraw_events (plugin);
  plugin->registered = 0;
  (void) corvane_plugin_dbus_deinit (base_of (plugin));
  g_free (plugin);
}
