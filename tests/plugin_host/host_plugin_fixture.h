/* The fixture of the host plugin library's tests: a bound recording plugin on a private bus, the radar
 * service on demand, and the steps most tests begin with. */
#pragma once

#include "bus.h"
#include "corvane_plugin_host.h"
#include "private_bus.h"
#include "radar_service.h"
#include "timeouts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

inline constexpr int kChannel = 1;

/* One call of handle_signal; code is -1 if the parameters were not of type "(isb)". */
struct Delivered {
  int channel;
  int code;
};

class HostPluginTest;

/* A plugin that records what the library calls. */
struct RecordingPlugin {
  /* Must stay the first member: of () turns a pointer to it back into the whole struct. */
  CorvanePlugin base;
  /* Set before the library is initialised, so every callback can find its fixture. */
  HostPluginTest *test;
};

class HostPluginTest : public testing::Test {
protected:
  /* Builds from the bottom up: bus connection, output, producer, host, plugin. TearDown () goes
     the opposite way. */
  void SetUp () override
  {
    connection_ = test_support::connect_bus (test_bus_address ());
    ASSERT_NE (connection_, nullptr);
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());
    producer_ = event_producer_new (G_OUTPUT_STREAM (output_), EVENT_FORMAT_JSON);
    host_ = {connection_, producer_, CORVANE_HOST_CALL_TIMEOUT_MS, nullptr, 0, 0};
    plugin_.test = this;
    ASSERT_TRUE (corvane_plugin_dbus_init (&plugin_.base, &host_));
    plugin_.base.service_up = [] (CorvanePlugin *base) { of (base)->calls_.push_back ("up"); };
    plugin_.base.service_down = [] (CorvanePlugin *base) { of (base)->calls_.push_back ("down"); };
    plugin_.base.handle_signal = [] (CorvanePlugin *base, int channel, GVariant *parameters) {
      int code = -1;
      /* g_variant_get () requires a matching type, so other parameters are recorded with code -1
         instead. */
      if (g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)")))
        g_variant_get (parameters, "(i&sb)", &code, nullptr, nullptr);
      of (base)->delivered_.push_back ({channel, code});
    };
  }

  void TearDown () override
  {
    /* A test that has already called deinit leaves host_private null, and then it must not be
       called twice. */
    if (plugin_.base.host_private != nullptr) {
      EXPECT_TRUE (corvane_plugin_dbus_deinit (&plugin_.base));
    }
    /* Stopped after the deinit, so that the vanishing name no longer reaches the plugin. */
    radar_.reset ();
    event_producer_free (producer_);
    g_clear_object (&output_);
    if (connection_ != nullptr)
      (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_clear_object (&connection_);
  }

  static HostPluginTest *of (CorvanePlugin *base) { return reinterpret_cast<RecordingPlugin *> (base)->test; }

  CorvanePlugin *plugin () { return &plugin_.base; }

  void set_up_connection ()
  {
    ASSERT_TRUE (corvane_plugin_dbus_setup_connection (plugin (), kChannel, radar_bus::kServiceName,
                                                       radar_bus::kObjectPath, radar_bus::kInterface,
                                                       radar_bus::kPropertiesInterface, nullptr));
  }

  /* The library's watch was added before this one on the same connection, so its first report
   * has been handled once this one's has. */
  void wait_for_first_name_report ()
  {
    bool reported = false;
    guint watch = g_bus_watch_name_on_connection (
        connection_, radar_bus::kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [] (GDBusConnection *, const char *, const char *, gpointer data) {
          *static_cast<bool *> (data) = true;
        },
        [] (GDBusConnection *, const char *, gpointer data) { *static_cast<bool *> (data) = true; },
        &reported, nullptr);
    /* Not fatal on purpose: an early return would leave the watch with a pointer to the dead local
       variable. */
    EXPECT_TRUE (test_support::run_until ([&] { return reported; }));
    g_bus_unwatch_name (watch);
  }

  test_support::RadarService &radar ()
  {
    /* The service connects on first use, so a test that never asks for it runs without one. */
    if (!radar_)
      radar_ = std::make_unique<test_support::RadarService> (test_bus_address ());
    return *radar_;
  }

  /* A fatal failure in a helper ends the helper and not the test that called it, which goes on
     with its next line. */
  void bring_service_up ()
  {
    set_up_connection ();
    radar ().own ();
    ASSERT_TRUE (test_support::run_until ([&] { return !calls_.empty (); }));
    ASSERT_EQ (calls_, std::vector<std::string> ({"up"}));
  }

  void subscribe ()
  {
    g_autoptr (GError) error = nullptr;
    /* Needs the service to be up; with the name unowned the library refuses the subscription. */
    ASSERT_TRUE (corvane_plugin_dbus_setup_signal (plugin (), kChannel, radar_bus::kFailureSignal, &error))
        << error->message;
    /* The match rule is in place before the service emits anything. */
    test_support::bus_barrier (connection_);
  }

  /* The service's sentinel signal: once it is delivered, everything sent before has had its
   * chance. */
  void wait_for_sentinel ()
  {
    /* Distinct from the codes that the tests emit, so that it can be told from a real delivery. */
    const int sentinel = 1000;
    radar ().emit (sentinel, "Sentinel", true);
    ASSERT_TRUE (test_support::run_until (
        [&] { return !delivered_.empty () && delivered_.back ().code == sentinel; }));
  }

  std::vector<int> delivered_codes () const
  {
    std::vector<int> codes;
    for (const Delivered &d : delivered_)
      codes.push_back (d.code);
    return codes;
  }

  /* Returns the producer's id and puts nothing into the plugin's events table; a test that works
     by slot inserts the id itself. */
  int declare_test_event ()
  {
    EventDeclaration *declaration = event_declaration_new (0);
    /* Values are handed over by address, and the bool key is given an int as well. */
    const int reason = 3;
    const int disruption = 0;
    event_declaration_add_key_value (declaration, "reason", &reason, EVENT_VALUE_INT);
    event_declaration_add_key_value (declaration, "disruption", &disruption, EVENT_VALUE_BOOL);
    int id = event_producer_declare (plugin ()->producer, declaration);
    /* The caller still owns the declaration after declaring it and frees it here; the event lives
       on under its id. */
    event_declaration_free (declaration);
    return id;
  }

  GDBusConnection *connection_ = nullptr;
  GMemoryOutputStream *output_ = nullptr;
  EventProducer *producer_ = nullptr;
  CorvaneHost host_{};
  /* Value-initialised, so host_private starts as null and TearDown () can test it even if SetUp ()
     stopped early. */
  RecordingPlugin plugin_{};
  std::unique_ptr<test_support::RadarService> radar_;
  std::vector<std::string> calls_;
  std::vector<Delivered> delivered_;
};
