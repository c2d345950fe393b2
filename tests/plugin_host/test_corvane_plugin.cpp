/* The host plugin library against a private bus: the name watch, signal delivery from the owner
 * only and once per subscription, the property read, dispatch and withdrawal by slot. */
#include "bus.h"
#include "corvane_plugin_host.h"
#include "private_bus.h"
#include "radar_service.h"
#include "records.h"
#include "timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const int kChannel = 1;

// The channel is the one the library passes to the callback, not something read from the signal,
// whose parameters carry no channel.
struct Delivered {
  int channel;
  int code;
};

class HostPluginTest;

/* A plugin that records what the library calls. */
struct RecordingPlugin {
  // The library knows this member alone. Its address equals that of the struct, which is what
  // makes the cast in of () work.
  CorvanePlugin base;
  HostPluginTest *test;
};

class HostPluginTest : public testing::Test {
protected:
  void SetUp () override
  {
    connection_ = connect_bus (test_bus_address ());
    ASSERT_NE (connection_, nullptr);
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());
    producer_ = event_producer_new (G_OUTPUT_STREAM (output_), EVENT_FORMAT_JSON);
    host_ = {connection_, producer_, CORVANE_HOST_CALL_TIMEOUT_MS, nullptr, 0, 0};
    // Goes first, because the callbacks reach the recording vectors through this pointer.
    plugin_.test = this;
    ASSERT_TRUE (corvane_plugin_dbus_init (&plugin_.base, &host_));
    // The callbacks are plain function pointers, so the lambdas capture nothing and find the
    // fixture through of (). Up and down share one vector, which keeps their order.
    plugin_.base.service_up = [] (CorvanePlugin *base) { of (base)->calls_.push_back ("up"); };
    plugin_.base.service_down = [] (CorvanePlugin *base) { of (base)->calls_.push_back ("down"); };
    plugin_.base.handle_signal = [] (CorvanePlugin *base, int channel, GVariant *parameters) {
      int code = -1;
      // A signal of another type is still recorded, with code -1, so a test sees the delivery. The
      // "&s" in the format borrows the string and leaves nothing to free.
      if (g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(isb)")))
        g_variant_get (parameters, "(i&sb)", &code, nullptr, nullptr);
      of (base)->delivered_.push_back ({channel, code});
    };
  }

  void TearDown () override
  {
    // Several tests call deinit themselves, so this runs just for a plugin that is still bound. It
    // precedes the release of the producer, through which deinit withdraws the remaining events.
    if (plugin_.base.host_private != nullptr) {
      EXPECT_TRUE (corvane_plugin_dbus_deinit (&plugin_.base));
    }
    radar_.reset ();
    event_producer_free (producer_);
    g_clear_object (&output_);
    // SetUp () may have stopped before there was a connection, and the close call needs one.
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
    // A second watch on the same name. It reports through either callback, so the wait ends
    // whether the name has an owner or not.
    guint watch = g_bus_watch_name_on_connection (
        connection_, radar_bus::kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [] (GDBusConnection *, const char *, const char *, gpointer data) {
          *static_cast<bool *> (data) = true;
        },
        [] (GDBusConnection *, const char *, gpointer data) { *static_cast<bool *> (data) = true; },
        &reported, nullptr);
    // Must not return early: the watch writes to a local variable and has to be removed first.
    EXPECT_TRUE (run_until ([&] { return reported; }));
    g_bus_unwatch_name (watch);
  }

  RadarService &radar ()
  {
    // Created again after radar_ has been reset, which is how a test gets a new owner on a new
    // connection.
    if (!radar_)
      radar_ = std::make_unique<RadarService> (test_bus_address ());
    return *radar_;
  }

  // Connection first, owner second: the library sees the name appear and calls service_up once. It
  // does not subscribe, so a test that wants signals calls subscribe () next.
  void bring_service_up ()
  {
    set_up_connection ();
    radar ().own ();
    ASSERT_TRUE (run_until ([&] { return !calls_.empty (); }));
    ASSERT_EQ (calls_, std::vector<std::string> ({"up"}));
  }

  void subscribe ()
  {
    g_autoptr (GError) error = nullptr;
    ASSERT_TRUE (corvane_plugin_dbus_setup_signal (plugin (), kChannel, radar_bus::kFailureSignal, &error))
        << error->message;
    /* The match rule is in place before the service emits anything. */
    bus_barrier (connection_);
  }

  /* The service's sentinel signal: once it is delivered, everything sent before has had its
   * chance. */
  void wait_for_sentinel ()
  {
    const int sentinel = 1000;
    radar ().emit (sentinel, "Sentinel", true);
    // Looks at the last delivery, so signals that came before the sentinel do not end the wait and
    // stay in the list for the test to compare.
    ASSERT_TRUE (run_until ([&] { return !delivered_.empty () && delivered_.back ().code == sentinel; }));
  }

  std::vector<int> delivered_codes () const
  {
    std::vector<int> codes;
    for (const Delivered &d : delivered_)
      codes.push_back (d.code);
    return codes;
  }

  // Declares an event with an int key and a bool key and returns its id. Dispatch and withdrawal
  // work by slot, so callers enter the id in the events table themselves.
  int declare_test_event ()
  {
    EventDeclaration *declaration = event_declaration_new (0);
    const int reason = 3;
    const int disruption = 0;
    event_declaration_add_key_value (declaration, "reason", &reason, EVENT_VALUE_INT);
    event_declaration_add_key_value (declaration, "disruption", &disruption, EVENT_VALUE_BOOL);
    int id = event_producer_declare (plugin ()->producer, declaration);
    event_declaration_free (declaration);
    return id;
  }

  GDBusConnection *connection_ = nullptr;
  GMemoryOutputStream *output_ = nullptr;
  EventProducer *producer_ = nullptr;
  CorvaneHost host_{};
  RecordingPlugin plugin_{};
  std::unique_ptr<RadarService> radar_;
  std::vector<std::string> calls_;
  std::vector<Delivered> delivered_;
};

TEST_F (HostPluginTest, CallsServiceUpWhenTheNameAppearsAndDownOnlyAfterAnAppearance)
{
  set_up_connection ();
  // The first report says that the name has no owner. Without this wait calls_ would be empty
  // simply because nothing had happened yet.
  wait_for_first_name_report ();
  EXPECT_TRUE (calls_.empty ()) << "a name that was never there must not go down";

  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 1; }));
  EXPECT_TRUE (corvane_plugin_host_service_is_up (plugin ()));
  // Gives up the name but keeps the service object, which takes the name again below.
  radar ().release ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 2; }));
  EXPECT_FALSE (corvane_plugin_host_service_is_up (plugin ()));
  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));

  EXPECT_EQ (calls_, std::vector<std::string> ({"up", "down", "up"}));
}

TEST_F (HostPluginTest, RefusesASecondConnectionForTheSameChannel)
{
  // Must succeed, since the refusal below is about the channel being taken and not about the
  // arguments, which are the same.
  set_up_connection ();
  EXPECT_FALSE (corvane_plugin_dbus_setup_connection (plugin (), kChannel, radar_bus::kServiceName,
                                                      radar_bus::kObjectPath, radar_bus::kInterface,
                                                      radar_bus::kPropertiesInterface, nullptr));
}

TEST_F (HostPluginTest, DeliversTheOwnersSignalWithTheSubscriptionsChannel)
{
  bring_service_up ();
  subscribe ();
  radar ().emit (3, "Saturation", true);
  ASSERT_TRUE (run_until ([&] { return !delivered_.empty (); }));
  // The signal holds a code, a name and a state; the channel comes from the subscription.
  EXPECT_EQ (delivered_[0].channel, kChannel);
  EXPECT_EQ (delivered_[0].code, 3);
}

/* A flood that the loop does not keep up with (here: a loop that does not run while it comes). The
 * library keeps the first signals up to its limit and drops the rest, and once the loop has caught
 * up the plugin sees the service go down and come back, so that it reads the state it missed. */
TEST_F (HostPluginTest, ABacklogBeyondTheLimitIsDroppedAndThePluginReadsTheStateAgain)
{
  // The limit is set in the host struct before the library is bound to it, so the plugin that
  // SetUp () bound is unbound first. The callbacks are not set again: the test relies on deinit
  // and init leaving them in place.
  ASSERT_TRUE (corvane_plugin_dbus_deinit (plugin ()));
  host_.signal_backlog = 4;
  ASSERT_TRUE (corvane_plugin_dbus_init (plugin (), &host_));
  bring_service_up ();
  subscribe ();

  // Twenty signals against a limit of 4, sent without running the loop in between.
  for (int code = 0; code < 20; code++)
    ASSERT_TRUE (radar ().emit (code, "Flood", code % 2 == 0));
  /* Routed before this reply: every signal has passed the library's filter. */
  ASSERT_TRUE (bus_barrier (connection_));
  // The third call marks the end of the recovery: "up" from the start, then the "down" and "up"
  // that the overflow brings.
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));
  EXPECT_EQ (calls_, std::vector<std::string> ({"up", "down", "up"}));
  // The oldest signals are the ones kept, in order; codes 4 to 19 are lost.
  EXPECT_EQ (delivered_codes (), std::vector<int> ({0, 1, 2, 3}));

  /* Caught up: the plugin's start-up subscribes again, and signals flow as before. */
  subscribe ();
  wait_for_sentinel ();
  // The four that were kept and the sentinel. A dropped signal that turned up late would make it
  // more.
  EXPECT_EQ (delivered_.size (), 5u);
}

/* How another connection tries to pass its signal off as the service's. */
enum class Spoof { BROADCAST, ADDRESSED_TO_HOST };

// Runs for both ways of sending, because the bus routes them differently: a broadcast needs a
// matching rule, an addressed signal reaches its destination without one.
class SpoofedSignalTest : public HostPluginTest, public testing::WithParamInterface<Spoof> {};

TEST_P (SpoofedSignalTest, IgnoresASignalThatAnotherConnectionSends)
{
  bring_service_up ();
  subscribe ();
  g_autoptr (GDBusConnection) attacker = connect_bus (test_bus_address ());
  ASSERT_NE (attacker, nullptr);
  // A null destination makes the signal a broadcast; the unique name sends it straight to the
  // host's connection.
  const char *destination =
      GetParam () == Spoof::ADDRESSED_TO_HOST ? g_dbus_connection_get_unique_name (connection_) : nullptr;

  // Path, interface, member and parameter types equal those of the real signal, so the sender is
  // the one thing by which the library can tell them apart.
  ASSERT_TRUE (g_dbus_connection_emit_signal (attacker, destination, radar_bus::kObjectPath,
                                              radar_bus::kInterface, radar_bus::kFailureSignal,
                                              g_variant_new ("(isb)", 7, "Spoof", TRUE), nullptr));
  // Makes sure that the bus has handled this signal before the sentinel is sent, or the sentinel
  // could overtake it and the test would prove nothing.
  bus_barrier (attacker);
  wait_for_sentinel ();

  EXPECT_EQ (delivered_codes (), std::vector<int> ({1000}));
  (void) g_dbus_connection_close_sync (attacker, nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P (Spoofs, SpoofedSignalTest,
                          testing::Values (Spoof::BROADCAST, Spoof::ADDRESSED_TO_HOST));

TEST_F (HostPluginTest, DeliversEachSignalOnceWhenSubscribedRepeatedly)
{
  bring_service_up ();
  subscribe ();
  subscribe ();
  subscribe ();
  radar ().emit (5, "Temperature", true);
  wait_for_sentinel ();

  // With one delivery per subscribe () the 5 would appear three times.
  EXPECT_EQ (delivered_codes (), std::vector<int> ({5, 1000}));
}

TEST_F (HostPluginTest, DeliversNothingAfterServiceDownUntilSubscribedAgain)
{
  bring_service_up ();
  subscribe ();
  radar ().release ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 2; }));
  // Sent by the former owner while the name is free.
  radar ().emit (5, "Temperature", true);
  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));
  bus_barrier (connection_); /* the new owner's match rule is in place: its signal reaches us */
  // Sent by the present owner, so the sender is right and what is missing is the subscription,
  // which ended when the service went down.
  radar ().emit (6, "Temperature", false);
  drain (connection_);
  EXPECT_TRUE (delivered_.empty ());

  // Subscribing again brings back new signals alone: neither the 5 nor the 6 is delivered late.
  subscribe ();
  wait_for_sentinel ();
  EXPECT_EQ (delivered_codes (), std::vector<int> ({1000}));
}

TEST_F (HostPluginTest, RefusesASubscriptionWhileTheServiceIsDown)
{
  set_up_connection ();
  g_autoptr (GError) error = nullptr;
  // The connection is set up but the name has no owner, so there is no sender whose signals could
  // be accepted.
  EXPECT_FALSE (corvane_plugin_dbus_setup_signal (plugin (), kChannel, radar_bus::kFailureSignal, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
}

TEST_F (HostPluginTest, ReadsThePropertyAndHandsBackTheReplyAsItCame)
{
  bring_service_up ();
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
      plugin (), kChannel, g_variant_new ("(ss)", radar_bus::kInterface, radar_bus::kFailureStatus), &error);

  ASSERT_NE (reply, nullptr) << error->message;
  // The reply keeps its outer tuple and variant; the plugin takes them apart itself.
  ASSERT_TRUE (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(v)")));
  g_autoptr (GVariant) status = nullptr;
  // Unpacking "v" returns a new reference, which the autoptr releases.
  g_variant_get (reply, "(v)", &status);
  g_autoptr (GVariant) expected = radar ().status ();
  EXPECT_TRUE (g_variant_equal (status, expected));
}

TEST_F (HostPluginTest, PropertyReadFailsWithAnErrorWhenNothingAnswers)
{
  struct Case {
    const char *what;
    int channel;
    bool service_up;
    const char *property;
    GQuark domain;
    int code;
  };
  // The order matters: "service down" has to run before the first case that needs the service,
  // since nothing takes the name away again. Channel 2 is unknown because the connection is set up
  // for kChannel alone.
  const Case cases[] = {
      {"service down", kChannel, false, radar_bus::kFailureStatus, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED},
      {"unknown channel", 2, true, radar_bus::kFailureStatus, G_IO_ERROR, G_IO_ERROR_NOT_FOUND},
      {"unknown property", kChannel, true, "NoSuchProperty", G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS},
  };
  set_up_connection ();
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    // Brings the service up once, at the first case that wants it; calls_ is not empty afterwards.
    if (c.service_up && calls_.empty ()) {
      radar ().own ();
      ASSERT_TRUE (run_until ([&] { return !calls_.empty (); }));
    }
    // Declared inside the loop so that each case starts with a null error, as the GError
    // convention demands.
    g_autoptr (GError) error = nullptr;
    g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
        plugin (), c.channel, g_variant_new ("(ss)", radar_bus::kInterface, c.property), &error);
    EXPECT_EQ (reply, nullptr);
    EXPECT_TRUE (g_error_matches (error, c.domain, c.code))
        << (error != nullptr ? error->message : "no error");
  }
}

TEST_F (HostPluginTest, DispatchOfAnUnknownSlotFailsWithAnErrorNamingTheSlot)
{
  g_autoptr (GError) error = nullptr;
  const int value = 1;
  // The list alternates between a key and the address of its value. It stores bare pointers, so
  // the value must outlive the dispatch, and g_list_free () releases just the nodes.
  GList *values = g_list_append (g_list_append (nullptr, (gpointer) "reason"), (gpointer) &value);

  EXPECT_FALSE (corvane_plugin_dispatch_event_list (plugin (), 42, values, &error));
  ASSERT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  // The message must name the slot, since the error code does not say which one was asked for.
  EXPECT_NE (strstr (error->message, "42"), nullptr) << error->message;
  EXPECT_TRUE (lines_of (output_).empty ());
  g_list_free (values);
}

TEST_F (HostPluginTest, DispatchFailsForAWithdrawnEventOrAnUnknownKeyAndWritesNothing)
{
  const int slot = 7;
  const int withdrawn_slot = 8;
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (slot), GINT_TO_POINTER (declare_test_event ()));
  int withdrawn = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (withdrawn_slot), GINT_TO_POINTER (withdrawn));
  // Withdrawn behind the plugin's back, directly at the producer, so slot 8 still points to an id
  // that is no longer declared.
  ASSERT_TRUE (event_producer_withdraw (producer_, withdrawn));
  // Taken after the setup, whose declarations and withdrawal have written lines of their own.
  size_t written = lines_of (output_).size ();
  const int value = 1;

  struct Case {
    const char *what;
    int slot;
    const char *first_key;
    const char *second_key;
  };
  // In the second case the first key is valid, so all keys must be checked before anything is
  // written; otherwise half an update would go out.
  const Case cases[] = {
      {"withdrawn event", withdrawn_slot, "reason", "disruption"},
      {"unknown key after a known one", slot, "reason", "no-such-key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    g_autoptr (GError) error = nullptr;
    GList *values = nullptr;
    values = g_list_append (values, (gpointer) c.first_key);
    values = g_list_append (values, (gpointer) &value);
    values = g_list_append (values, (gpointer) c.second_key);
    values = g_list_append (values, (gpointer) &value);
    EXPECT_FALSE (corvane_plugin_dispatch_event_list (plugin (), c.slot, values, &error));
    EXPECT_NE (error, nullptr);
    g_list_free (values);
  }
  EXPECT_EQ (lines_of (output_).size (), written);
}

TEST_F (HostPluginTest, DispatchWritesOneUpdateOfTheGivenKeys)
{
  const int slot = 7;
  int id = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (slot), GINT_TO_POINTER (id));
  const int reason = 9;
  const int disruption = 1;
  GList *values = nullptr;
  values = g_list_append (values, (gpointer) "reason");
  values = g_list_append (values, (gpointer) &reason);
  values = g_list_append (values, (gpointer) "disruption");
  values = g_list_append (values, (gpointer) &disruption);
  g_autoptr (GError) error = nullptr;

  ASSERT_TRUE (corvane_plugin_dispatch_event_list (plugin (), slot, values, &error));
  // Passes the 9 of reason for a bool key: a value other than zero must come out as "true".
  EXPECT_TRUE (corvane_plugin_dispatch_event (plugin (), slot, "disruption", &reason));
  g_list_free (values);

  auto lines = lines_of (output_);
  // The first line is the declaration, the other two are the updates, one for each dispatch.
  ASSERT_EQ (lines.size (), 3u);
  auto first = parse_record (lines[1]);
  auto second = parse_record (lines[2]);
  ASSERT_TRUE (first.has_value ()) << lines[1];
  ASSERT_TRUE (second.has_value ()) << lines[2];
  EXPECT_EQ (first->event, "update");
  EXPECT_EQ (first->id, id);
  EXPECT_EQ (first->value ("reason"), "9");
  EXPECT_EQ (first->value ("disruption"), "true");
  // An update carries the keys that were given and no others, although the event also has
  // "reason".
  EXPECT_EQ (second->keys.size (), 1u);
  EXPECT_EQ (second->value ("disruption"), "true");
}

TEST_F (HostPluginTest, UndeclareWithdrawsTheSlotsEventAndIgnoresAnEmptySlot)
{
  const int slot = 4;
  int id = declare_test_event ();
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (slot), GINT_TO_POINTER (id));

  // Slot 99 was never filled. That counts as success, so a caller may withdraw slots without
  // knowing whether they were declared.
  EXPECT_TRUE (corvane_plugin_undeclare_event (plugin (), 99));
  EXPECT_EQ (lines_of (output_).size (), 1u);
  EXPECT_TRUE (event_producer_is_declared (producer_, id));

  EXPECT_TRUE (corvane_plugin_undeclare_event (plugin (), slot));
  EXPECT_FALSE (event_producer_is_declared (producer_, id));
  // The entry leaves the table as well, so the slot can be used again and no stale id remains.
  EXPECT_FALSE (g_hash_table_contains (plugin ()->events, GINT_TO_POINTER (slot)));
  auto lines = lines_of (output_);
  ASSERT_EQ (lines.size (), 2u);
  auto withdraw = parse_record (lines[1]);
  ASSERT_TRUE (withdraw.has_value ()) << lines[1];
  EXPECT_EQ (withdraw->event, "withdraw");

  // The slot is empty by now: the second withdrawal succeeds like the one for slot 99 and writes
  // no line.
  EXPECT_TRUE (corvane_plugin_undeclare_event (plugin (), slot));
  EXPECT_EQ (lines_of (output_).size (), 2u);
}

TEST_F (HostPluginTest, DeinitEndsTheWatchAndWithdrawsWhatTheTableStillHolds)
{
  bring_service_up ();
  subscribe ();
  int id = declare_test_event ();
  // Slot 0 becomes a null pointer as the key, so the table must treat it as an ordinary entry.
  g_hash_table_insert (plugin ()->events, GINT_TO_POINTER (0), GINT_TO_POINTER (id));

  ASSERT_TRUE (corvane_plugin_dbus_deinit (&plugin_.base));
  EXPECT_EQ (event_producer_count (producer_), 0u);
  // The table is gone after the deinit, so a slot can no longer be looked up.
  EXPECT_EQ (plugin_.base.events, nullptr);
  // The signal and the loss of the name both come after the teardown. Neither may reach the
  // callbacks, so calls_ keeps its single "up".
  radar ().emit (5, "Temperature", true);
  radar ().release ();
  drain (connection_);

  EXPECT_EQ (calls_, std::vector<std::string> ({"up"}));
  EXPECT_TRUE (delivered_.empty ());
}

TEST_F (HostPluginTest, DeinitRunsNoSourceOfTheMainContext)
{
  bring_service_up ();
  subscribe ();
  bool ran = false;
  // An idle source is ready at once, so any iteration of the main context inside deinit would run
  // it and set the flag.
  guint idle = g_idle_add (
      [] (gpointer data) -> gboolean {
        *static_cast<bool *> (data) = true;
        // Continuing keeps the source attached even if it did run, so the removal below finds it
        // in either case.
        return G_SOURCE_CONTINUE;
      },
      &ran);

  ASSERT_TRUE (corvane_plugin_dbus_deinit (&plugin_.base));
  EXPECT_FALSE (ran) << "a source ran inside the teardown";
  // Removed before the drain, which would otherwise run it, and before the flag it points to goes
  // out of scope.
  g_source_remove (idle);
  drain (connection_); /* the library's destroy notifies run now, outside the teardown */
}

/* Every message on the test bus, in the order the bus routes them. */
class BusMonitor {
public:
  BusMonitor () : connection_ (connect_bus (test_bus_address ()))
  {
    // Added before the connection becomes a monitor, so that not even the first message is missed.
    filter_ = g_dbus_connection_add_filter (connection_, on_message, this, nullptr);
    g_autoptr (GError) error = nullptr;
    // An empty rule list asks for everything. From this call on the bus treats the connection as a
    // pure listener.
    g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new ("(asu)", nullptr, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    EXPECT_NE (reply, nullptr) << error->message;
  }
  ~BusMonitor ()
  {
    g_dbus_connection_remove_filter (connection_, filter_);
    (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
    // Releases the references that on_message () took, once the filter is gone and the connection
    // closed.
    for (GDBusMessage *message : seen_)
      g_object_unref (message);
  }
  // The filter holds a pointer to this object, and the vector owns one reference per message; a
  // copy would release them twice.
  BusMonitor (const BusMonitor &) = delete;
  BusMonitor &operator= (const BusMonitor &) = delete;

  // Returns a copy made under the lock, because messages keep arriving on another thread. The
  // pointers are borrowed and last as long as the monitor.
  std::vector<GDBusMessage *> seen ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return seen_;
  }

private:
  // Runs on GDBus's worker thread, not on the thread of the test. A filter owns the message it is
  // given: it returns it to pass it on, or releases it and returns null to drop it.
  static GDBusMessage *on_message (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
  {
    BusMonitor *self = static_cast<BusMonitor *> (data);
    if (!incoming)
      return message;
    {
      std::lock_guard<std::mutex> lock (self->mutex_);
      // Takes a reference of its own, since the one passed in is handed on or released below.
      self->seen_.push_back (G_DBUS_MESSAGE (g_object_ref (message)));
    }
    // The arrival does not wake the default main context by itself, and a test may be waiting
    // there for this very message.
    g_main_context_wakeup (nullptr);
    /* A monitor must not answer what it sees; only the replies to its own calls go on. */
    GDBusMessageType type = g_dbus_message_get_message_type (message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
      return message;
    g_object_unref (message);
    return nullptr;
  }

  GDBusConnection *connection_;
  guint filter_;
  std::mutex mutex_;
  std::vector<GDBusMessage *> seen_;
};

// True for a call to AddMatch by the given sender whose rule mentions the failure signal, so the
// rules of the name watches do not count.
bool is_signal_match (GDBusMessage *message, const char *sender)
{
  if (g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0 (g_dbus_message_get_sender (message), sender) != 0 ||
      g_strcmp0 (g_dbus_message_get_member (message), "AddMatch") != 0)
    return false;
  GVariant *body = g_dbus_message_get_body (message);
  const char *rule = nullptr;
  // The type test protects the g_variant_get () below, which requires exactly this type.
  if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
    return false;
  g_variant_get (body, "(&s)", &rule);
  return strstr (rule, radar_bus::kFailureSignal) != nullptr;
}

// Watches the bus from a third connection to prove that setup_signal () waits until its rule has
// been processed. It does not use subscribe (), because the barrier in there makes a call of its
// own.
TEST_F (HostPluginTest, TheMatchRuleIsOnTheBusWhenSetupSignalReturns)
{
  bring_service_up ();
  // Created after the service is up and before the subscription, so the rule falls into the
  // recording.
  BusMonitor monitor;
  const char *host = g_dbus_connection_get_unique_name (connection_);
  g_autoptr (GError) error = nullptr;

  ASSERT_TRUE (corvane_plugin_dbus_setup_signal (plugin (), kChannel, radar_bus::kFailureSignal, &error));
  /* Sent after the return, on the host's connection: the bus routes it after all the host sent
   * before. */
  ASSERT_TRUE (g_dbus_connection_emit_signal (connection_, nullptr, "/", "com.example.Test", "Returned",
                                              nullptr, nullptr));
  auto returned = [host] (GDBusMessage *m) {
    return g_strcmp0 (g_dbus_message_get_sender (m), host) == 0 &&
           g_strcmp0 (g_dbus_message_get_member (m), "Returned") == 0;
  };
  ASSERT_TRUE (run_until ([&] {
    auto seen = monitor.seen ();
    return std::any_of (seen.begin (), seen.end (), returned);
  }));

  /* Before the marker: the match rule, then the bus's answer to a call that the host made after
   * it (the bus also answers the AddMatch itself, which proves nothing about the wait). */
  bool matched = false;
  bool answered_after_match = false;
  // Serials of the host's calls after the rule. A reply names the serial it answers: a call with
  // serial 12 is settled by a reply whose reply serial is 12.
  std::vector<guint32> calls_after_match;
  for (GDBusMessage *m : monitor.seen ()) {
    // What follows the marker was sent after the return and says nothing about the wait.
    if (returned (m))
      break;
    GDBusMessageType type = g_dbus_message_get_message_type (m);
    if (is_signal_match (m, host))
      matched = true;
    else if (matched && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
             g_strcmp0 (g_dbus_message_get_sender (m), host) == 0)
      calls_after_match.push_back (g_dbus_message_get_serial (m));
    else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
             g_strcmp0 (g_dbus_message_get_destination (m), host) == 0 &&
             std::count (calls_after_match.begin (), calls_after_match.end (),
                         g_dbus_message_get_reply_serial (m)) > 0)
      answered_after_match = true;
  }
  EXPECT_TRUE (matched) << "no AddMatch for the signal before setup_signal returned";
  EXPECT_TRUE (answered_after_match) << "setup_signal returned before the bus had the rule";
}

TEST_F (HostPluginTest, AnOwnerThatLetAReadTimeOutIsNotAskedAgainUntilTheHoldOffOrANewOwner)
{
  // Short, so that the reads that time out do not slow the test down much.
  host_.call_timeout_ms = 300;
  // Applies to this service object; the one created near the end of the test answers normally.
  radar ().set_reply (Reply::kNormal, Answer::kNever);
  bring_service_up ();
  auto read = [&] (GError **error) {
    g_autoptr (GVariant) reply = corvane_plugin_dbus_get_property (
        plugin (), kChannel, g_variant_new ("(ss)", radar_bus::kInterface, radar_bus::kFailureStatus), error);
    return reply != nullptr;
  };
  auto reads_become = [&] (int count) {
    // The tick makes the loop turn every 5 ms, so the condition is tested again even when no event
    // arrives on this thread.
    guint tick = g_timeout_add (
        5, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = run_until ([&] { return radar ().reads () == count; });
    g_source_remove (tick);
    return met;
  };

  g_autoptr (GError) timed_out = nullptr;
  EXPECT_FALSE (read (&timed_out));
  EXPECT_TRUE (g_error_matches (timed_out, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  g_autoptr (GError) held_off = nullptr;
  // Fails with the same error code as a real timeout; just the message tells that the owner was
  // not asked.
  EXPECT_FALSE (read (&held_off));
  ASSERT_TRUE (g_error_matches (held_off, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  EXPECT_NE (strstr (held_off->message, "not asked again"), nullptr) << held_off->message;

  /* After the hold-off the owner is asked again; the read in between never reached it (reads of one
   * connection arrive in order). */
  g_usleep (300 * 1000);
  // Reaches the service and times out as before, which starts a new hold-off.
  EXPECT_FALSE (read (nullptr));
  // Two and not three: the first read and this one arrived, the refused one did not.
  ASSERT_TRUE (reads_become (2));
  g_autoptr (GError) longer = nullptr;
  EXPECT_FALSE (read (&longer));
  EXPECT_NE (strstr (longer->message, "not asked again"), nullptr) << longer->message;

  /* A new owner is asked at once. */
  radar_.reset ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 2; }));
  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));
  g_autoptr (GError) error = nullptr;
  // Succeeds without a sleep, so the hold-off belongs to the owner that failed to answer and not
  // to the name or the channel.
  EXPECT_TRUE (read (&error)) << error->message;
}

TEST_F (HostPluginTest, ShutdownCallsServiceDownOnlyIfTheServiceIsUp)
{
  set_up_connection ();
  // The watch has reported that there is no owner, so the shut-down finds a service that is known
  // to be down.
  wait_for_first_name_report ();
  corvane_plugin_host_shutdown (plugin ());
  EXPECT_TRUE (calls_.empty ());

  // The name appears after the shut-down; if the library still watched it, "up" would be recorded.
  radar ().own ();
  drain (connection_);
  EXPECT_TRUE (calls_.empty ()) << "the watch must have ended";
}

TEST_F (HostPluginTest, ShutdownOfARunningServiceCallsServiceDownOnce)
{
  bring_service_up ();
  corvane_plugin_host_shutdown (plugin ());
  // The second call finds the service already taken down and must not report it again.
  corvane_plugin_host_shutdown (plugin ());
  EXPECT_EQ (calls_, std::vector<std::string> ({"up", "down"}));
}

} // namespace
