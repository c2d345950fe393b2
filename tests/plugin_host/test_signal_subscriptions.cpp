/* Signal delivery against a private bus: from the owner only, once per subscription, only while armed,
 * and the match rule in place when setup_signal returns. */
#include "host_plugin_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

using namespace test_support;

namespace {

// Checks what reaches a plugin's signal callback. The tests bring the radar service up, arm a
// subscription through setup_signal, put signals on the private bus and compare what delivered_
// has gathered. A signal that must not arrive cannot be waited for, so such tests finish with a
// sentinel that shows up as code 1000: the exact list then proves that nothing else came before
// it. The last test looks at the bus traffic itself through BusMonitor, because delivery alone
// would not show when the match rule was installed.
TEST_F (HostPluginTest, DeliversTheOwnersSignalWithTheSubscriptionsChannel)
{
  bring_service_up ();
  subscribe ();
  radar ().emit (3, "Saturation", true);
  ASSERT_TRUE (run_until ([&] { return !delivered_.empty (); }));
  EXPECT_EQ (delivered_[0].channel, kChannel);
  EXPECT_EQ (delivered_[0].code, 3);
}

/* How another connection tries to pass its signal off as the service's. */
enum class Spoof { BROADCAST, ADDRESSED_TO_HOST };

class SpoofedSignalTest : public HostPluginTest, public testing::WithParamInterface<Spoof> {};

TEST_P (SpoofedSignalTest, IgnoresASignalThatAnotherConnectionSends)
{
  bring_service_up ();
  subscribe ();
  // A second connection has a unique name of its own, which the bus stamps on its messages as the
  // sender. Path, interface and member are the service's, so the sender is all that tells this
  // signal from a real one.
  g_autoptr (GDBusConnection) attacker = connect_bus (test_bus_address ());
  ASSERT_NE (attacker, nullptr);
  // A null destination broadcasts, so the match rules at the bus decide who receives the signal.
  // With the host's unique name the bus routes it straight to the host whatever its rules are,
  // which leaves the sender check to the host's side.
  const char *destination =
      GetParam () == Spoof::ADDRESSED_TO_HOST ? g_dbus_connection_get_unique_name (connection_) : nullptr;

  ASSERT_TRUE (g_dbus_connection_emit_signal (attacker, destination, radar_bus::kObjectPath,
                                              radar_bus::kInterface, radar_bus::kFailureSignal,
                                              g_variant_new ("(isb)", 7, "Spoof", TRUE), nullptr));
  // Emitting only queues the message, and the bus promises no order between two connections. The
  // barrier gets the spoofed signal through the bus before the sentinel is sent.
  bus_barrier (attacker);
  wait_for_sentinel ();

  // A spoofed signal let through would make this {7, 1000}.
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

  // One live handler per subscribe call would give 5 three times here.
  EXPECT_EQ (delivered_codes (), std::vector<int> ({5, 1000}));
}

TEST_F (HostPluginTest, DeliversNothingAfterServiceDownUntilSubscribedAgain)
{
  bring_service_up ();
  subscribe ();
  radar ().release ();
  // calls_ adds up over the whole test: 1 after the service came up, 2 once it is down, 3 when it
  // is up again.
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 2; }));
  radar ().emit (5, "Temperature", true);
  radar ().own ();
  ASSERT_TRUE (run_until ([&] { return calls_.size () == 3; }));
  bus_barrier (connection_); /* the new owner's match rule is in place: its signal reaches us */
  radar ().emit (6, "Temperature", false);
  // An empty delivered_ means a refused signal, not a late one, only once the connection's pending
  // messages have been handled.
  drain (connection_);
  EXPECT_TRUE (delivered_.empty ());

  subscribe ();
  wait_for_sentinel ();
  // Code 6 is missing here too: a signal that came while nothing was armed is not kept and
  // replayed by the later subscription.
  EXPECT_EQ (delivered_codes (), std::vector<int> ({1000}));
}

TEST_F (HostPluginTest, RefusesASubscriptionWhileTheServiceIsDown)
{
  // Only the connection is set up and the service name has no owner yet, so the call has to fail
  // at once with an error instead of arming for later.
  set_up_connection ();
  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (corvane_plugin_dbus_setup_signal (plugin (), kChannel, radar_bus::kFailureSignal, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
}

/* Every message on the test bus, in the order the bus routes them. */
class BusMonitor {
public:
  BusMonitor () : connection_ (connect_bus (test_bus_address ()))
  {
    // Installed before BecomeMonitor, so that nothing routed after the switch is missed. GDBus
    // runs filters in its worker thread, hence the mutex around seen_.
    filter_ = g_dbus_connection_add_filter (connection_, on_message, this, nullptr);
    g_autoptr (GError) error = nullptr;
    // The empty rule array asks for all messages. From the reply on, this connection may only
    // receive: the bus disconnects a monitor that sends anything.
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
    // Gives back the reference that on_message took for each stored message.
    for (GDBusMessage *message : seen_)
      g_object_unref (message);
  }
  // The filter carries this as its data and seen_ owns references, so a copy would release both a
  // second time.
  BusMonitor (const BusMonitor &) = delete;
  BusMonitor &operator= (const BusMonitor &) = delete;

  // Copies the pointers under the lock, so a caller can walk them while the worker thread goes on
  // adding. The references stay with the monitor: callers must not unref the messages or use them
  // after it is gone.
  std::vector<GDBusMessage *> seen ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return seen_;
  }

private:
  static GDBusMessage *on_message (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
  {
    // A filter owns the message it is given: it either returns it to pass it on, or unrefs it and
    // returns null to drop it. Outgoing messages run through here as well and are passed on
    // unrecorded.
    BusMonitor *self = static_cast<BusMonitor *> (data);
    if (!incoming)
      return message;
    {
      std::lock_guard<std::mutex> lock (self->mutex_);
      self->seen_.push_back (G_DBUS_MESSAGE (g_object_ref (message)));
    }
    // The message arrived on another thread; without the wake-up a run_until blocked in the
    // default main context would not look at its condition again.
    g_main_context_wakeup (nullptr);
    /* A monitor must not answer what it sees; only the replies to its own calls go on. */
    GDBusMessageType type = g_dbus_message_get_message_type (message);
    // BecomeMonitor's own reply comes this way, and the constructor's synchronous call would never
    // finish if it were dropped.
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

// The monitor sees every connection's calls, so the sender has to be compared as well as the
// member.
bool is_signal_match (GDBusMessage *message, const char *sender)
{
  if (g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0 (g_dbus_message_get_sender (message), sender) != 0 ||
      g_strcmp0 (g_dbus_message_get_member (message), "AddMatch") != 0)
    return false;
  GVariant *body = g_dbus_message_get_body (message);
  const char *rule = nullptr;
  if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
    return false;
  // &s borrows the string from the body, which the message keeps alive, so there is nothing to
  // free.
  g_variant_get (body, "(&s)", &rule);
  return strstr (rule, radar_bus::kFailureSignal) != nullptr;
}

TEST_F (HostPluginTest, TheMatchRuleIsOnTheBusWhenSetupSignalReturns)
{
  bring_service_up ();
  // Made before setup_signal is called, or the AddMatch could pass unseen.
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
  // Once the marker has been seen, everything routed before it is in the list too, so the walk
  // below works on a complete record.
  ASSERT_TRUE (run_until ([&] {
    auto seen = monitor.seen ();
    return std::any_of (seen.begin (), seen.end (), returned);
  }));

  /* Before the marker: the match rule, then the bus's answer to a call that the host made after
   * it (the bus also answers the AddMatch itself, which proves nothing about the wait). */
  bool matched = false;
  bool answered_after_match = false;
  // Serials of the host's calls made after the rule. If AddMatch has serial 12 and the next call
  // 13, only 13 is stored: a return with reply serial 13 counts as the answer, one with 12 does
  // not.
  std::vector<guint32> calls_after_match;
  for (GDBusMessage *m : monitor.seen ()) {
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

} // namespace
