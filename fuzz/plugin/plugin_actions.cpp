/* Turns fuzzer input into host actions against the plugin: service up with any reply, signals with
 * any payload, service down, failing reads, subscriptions and dispatches, and destroy. The harness
 * is a host that keeps the contract: signals only while the plugin is registered, on channel 1,
 * service up and down in turn. */
#include "plugin_actions.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fake_host.h"
#include "radar_failure.h"

namespace {

/* Bounds the work per input: a long input is many short runs for the fuzzer anyway. */
constexpr int kMaxActions = 64;
constexpr size_t kMaxEntries = 8;
constexpr size_t kMaxRawSize = 512;

/* Reads the input front to back; past its end every read gives 0. */
class Input {
public:
  Input (const uint8_t *data, size_t size) : data_ (data), size_ (size) {}
  bool done () const { return pos_ >= size_; }
  uint8_t byte () { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16 () { return static_cast<uint16_t> (byte () | byte () << 8); }
  uint32_t u32 () { return static_cast<uint32_t> (u16 ()) | static_cast<uint32_t> (u16 ()) << 16; }
  std::string bytes (size_t count)
  {
    std::string out;
    while (count-- > 0 && !done ())
      out.push_back (static_cast<char> (byte ()));
    return out;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

/* Mostly small codes, so that the tables stay small and codes collide; now and then the edges:
 * negative, the largest the plugin accepts, the first it refuses, and huge ones. */
gint32 read_code (Input &in)
{
  uint8_t selector = in.byte ();
  if (selector < 160)
    return in.byte () % 16;
  if (selector < 216)
    return in.u16 () % 4096;
  switch (selector % 12) {
  case 0:
    return -1;
  case 1:
    return G_MININT32;
  case 2:
    return G_MAXINT32;
  case 3:
    return 1073741820;
  case 4:
    return 1073741821;
  case 5:
    return 1073741822;
  case 6:
    return 1 << 20;
  case 7:
    return 1 << 24;
  case 8:
    return -static_cast<gint32> (in.u16 ());
  case 9:
    return 65535;
  default:
    return static_cast<gint32> (in.u32 ());
  }
}

std::string read_name (Input &in)
{
  static const char *const kNames[] = {"Interference", "Blockage", "Temperature", "Saturation", "Saturation",
                                       "saturation",   "",         "Saturation "};
  uint8_t selector = in.byte () % 10;
  if (selector < G_N_ELEMENTS (kNames))
    return kNames[selector];
  std::string raw = in.bytes (in.byte () % 12);
  g_autofree char *valid = g_utf8_make_valid (raw.data (), static_cast<gssize> (raw.size ()));
  return valid;
}

/* The value of one dictionary entry: mostly "(ib)", sometimes another type. */
GVariant *read_entry_value (Input &in)
{
  uint8_t kind = in.byte ();
  gint32 code = read_code (in);
  gboolean state = in.byte () & 1;
  if (kind < 208)
    return g_variant_new ("(ib)", code, state);
  switch (kind % 8) {
  case 0:
    return g_variant_new ("(is)", code, "Saturation");
  case 1:
    return g_variant_new ("(i)", code);
  case 2:
    return g_variant_new_int32 (code);
  case 3:
    return g_variant_new_boolean (state);
  case 4:
    return g_variant_new ("(ibb)", code, state, state);
  case 5:
    return g_variant_new ("(bi)", state, code);
  case 6:
    return g_variant_new_variant (g_variant_new ("(ib)", code, state));
  default:
    return g_variant_new ("(ub)", static_cast<guint32> (code), state);
  }
}

/* A failure-status dictionary, duplicate and empty names included. */
GVariant *read_dictionary (Input &in)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
  size_t entries = in.byte () % (kMaxEntries + 1);
  for (size_t i = 0; i < entries; i++) {
    std::string name = read_name (in);
    g_variant_builder_add (&builder, "{sv}", name.c_str (), read_entry_value (in));
  }
  return g_variant_builder_end (&builder);
}

/* A value of a type and serialised data both taken from the input, in the normal form in which a
 * D-Bus message carries it. */
GVariant *read_raw (Input &in)
{
  static const char *const kTypes[] = {"a{sv}", "(v)", "(ib)", "(isb)", "as",   "a{si}", "a{s(ib)}",
                                       "v",     "(s)", "()",   "(ib)",  "(is)", "a{sv}", "(isbi)"};
  std::string type;
  uint8_t selector = in.byte ();
  if (selector < 160)
    type = kTypes[selector % G_N_ELEMENTS (kTypes)];
  else
    type = in.bytes (1 + selector % 10);
  if (!g_variant_type_string_is_valid (type.c_str ()) ||
      !g_variant_type_is_definite (G_VARIANT_TYPE (type.c_str ())))
    type = "a{sv}";

  std::string data = in.bytes (in.u16 () % (kMaxRawSize + 1));
  return plugin_actions_raw_variant (type.c_str (), data.data (), data.size ());
}

/* A message body is always a tuple. */
GVariant *as_body (GVariant *value)
{
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_TUPLE))
    return value;
  return g_variant_new_tuple (&value, 1);
}

[[noreturn]] void broken (const char *after, const std::string &what)
{
  fprintf (stderr, "invariant broken after %s: %s\n", after, what.c_str ());
  abort ();
}

class Host {
public:
  Host () { create (); }
  ~Host () { destroy (false); }

  void run (Input &in)
  {
    for (int i = 0; i < kMaxActions && !in.done (); i++) {
      act (in);
      fake::clear_calls ();
      fake::clear_logs ();
    }
  }

private:
  void act (Input &in)
  {
    switch (in.byte () % 8) {
    case 0: {
      fake::set_status (read_dictionary (in));
      set_subscription (in.byte ());
      up ("service up");
      break;
    }
    case 1: {
      GVariant *raw = read_raw (in);
      fake::set_reply (in.byte () & 1 ? g_variant_new ("(v)", raw) : as_body (raw));
      set_subscription (in.byte ());
      up ("service up with a raw reply");
      break;
    }
    case 2: {
      fake::set_reply (nullptr);
      set_error (fake::settings ().property_error, in.byte (), "Timeout was reached");
      up ("service up with a failing read");
      break;
    }
    case 3: {
      gint32 code = read_code (in);
      std::string name = read_name (in);
      gboolean state = in.byte () & 1;
      signal (g_variant_new ("(isb)", code, name.c_str (), state), "signal");
      break;
    }
    case 4: {
      signal (as_body (read_raw (in)), "raw signal");
      break;
    }
    case 5: {
      uint8_t how = in.byte ();
      fake::settings ().dispatch_ok = (how & 1) == 0;
      set_error (fake::settings ().dispatch_error, how >> 1, "No such event");
      break;
    }
    case 6:
      down ("service down");
      break;
    default:
      /* The runner's order is service down, then destroy; a host may also destroy while up. */
      destroy (in.byte () & 1);
      create ();
      break;
    }
    check ("the action");
  }

  static void set_subscription (uint8_t how)
  {
    fake::settings ().subscribe_ok = how % 8 != 7;
    set_error (fake::settings ().subscribe_error, how >> 3, "The name is not activatable");
  }

  static void set_error (std::optional<std::string> &error, uint8_t how, const char *text)
  {
    if (how & 1)
      error = text;
    else
      error.reset ();
  }

  void create ()
  {
    fake::reset ();
    fake::settings ().radar_channel = 1;
    plugin_ = plugin_create (&host_context_);
    if (plugin_ == nullptr || !plugin_initialize (plugin_, nullptr))
      broken ("create", "the plugin did not start");
    base_ = fake::base ();
  }

  void up (const char *what)
  {
    if (up_)
      down ("the service vanishing");
    up_ = true;
    base_->service_up (base_);
    check (what);
  }

  void down (const char *what)
  {
    if (!up_)
      return;
    up_ = false;
    base_->service_down (base_);
    if (plugin_->registered)
      broken (what, "still registered");
    /* The next service-up must start as the first one did. */
    if (plugin_->failure_status != nullptr || plugin_->states != nullptr || plugin_->contexts != nullptr)
      broken (what, "the dictionary or the tables are still held");
    check_nothing_declared (what);
    check (what);
  }

  void signal (GVariant *parameters, const char *what)
  {
    g_autoptr (GVariant) owned = g_variant_ref_sink (parameters);
    if (!up_ || !plugin_->registered)
      return;
    base_->handle_signal (base_, 1, owned);
    check (what);
  }

  void destroy (bool service_down_first)
  {
    if (plugin_ == nullptr)
      return;
    if (service_down_first)
      down ("the runner's shutdown");
    up_ = false;
    plugin_destroy (plugin_);
    plugin_ = nullptr;
    base_ = nullptr;
    check_nothing_declared ("destroy");
    if (fake::replies_alive () != 0)
      broken ("destroy", std::to_string (fake::replies_alive ()) + " replies alive");
  }

  static void check_nothing_declared (const char *after)
  {
    if (!fake::declared ().empty ())
      broken (after, std::to_string (fake::declared ().size ()) + " events still declared");
  }

  void check (const char *after)
  {
    /* Every live value callback answers a boolean; one that reaches released memory is the
     * sanitizer's finding. */
    for (const auto &answer : fake::ask_all ()) {
      int value = atoi (answer.c_str () + answer.rfind ('=') + 1);
      if (value != 0 && value != 1)
        broken (after, "value callback answered " + answer);
    }
    /* A declared event that no slot holds can never be withdrawn. */
    std::set<int> held;
    for (const auto &[slot, id] : fake::slots ())
      held.insert (id);
    for (const auto &[id, event] : fake::declared ())
      if (held.count (id) == 0)
        broken (after, "declaration " + std::to_string (id) + " is held by no slot");
    /* Only the stored dictionary may keep a reply's memory. */
    int kept = plugin_ != nullptr && plugin_->failure_status != nullptr ? 1 : 0;
    if (fake::replies_alive () < 0 || fake::replies_alive () > kept)
      broken (after,
              std::to_string (fake::replies_alive ()) + " replies alive, " + std::to_string (kept) + " kept");
  }

  int host_context_ = 1;
  RadarFailurePlugin *plugin_ = nullptr;
  CorvanePlugin *base_ = nullptr;
  bool up_ = false;
};

} // namespace

/* The plugin's tables may legitimately be asked for gigabytes: a refused allocation must reach the
 * plugin as NULL (its "Could not allocate" path), not end the run. The environment's ASAN_OPTIONS
 * are read on top of these. */
extern "C" __attribute__ ((visibility ("default"), used)) const char *__asan_default_options ()
{
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

void plugin_actions_init ()
{
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  /* A fatal log message ends in a breakpoint trap, which libFuzzer does not catch: as an abort it
   * is reported with the input that led to it. */
  signal (SIGTRAP, [] (int) { abort (); });
}

GVariant *plugin_actions_raw_variant (const char *type, const void *data, size_t size)
{
  g_autoptr (GBytes) bytes = g_bytes_new (data, size);
  g_autoptr (GVariant) value =
      g_variant_ref_sink (g_variant_new_from_bytes (G_VARIANT_TYPE (type), bytes, FALSE));
  /* Serialised GVariant data is in the machine's byte order; a big-endian one swaps it first. */
  g_autoptr (GVariant) normal = g_variant_take_ref (
      G_BYTE_ORDER == G_LITTLE_ENDIAN ? g_variant_get_normal_form (value) : g_variant_byteswap (value));
  g_autoptr (GBytes) normal_bytes = g_variant_get_data_as_bytes (normal);
  return g_variant_new_from_bytes (G_VARIANT_TYPE (type), normal_bytes, TRUE);
}

void plugin_actions_run (const uint8_t *data, size_t size)
{
  Input in (data, size);
  Host host;
  host.run (in);
}
