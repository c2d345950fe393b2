/* The simulator's own checks: what a D-Bus client sees of it, since the end-to-end tests of the
 * plugin rely on it serving exactly the replies and signals it is told to. */
#include "bus.h"
#include "runner_with_simulator.h"
#include "radar_bus.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace e2e;
using namespace test_support;

namespace {

/* A client connection of the test's own, with the signals it has received. */
class Client {
public:
  explicit Client (const std::string &address) : connection_ (connect_bus (address))
  {
    // The null sender accepts the signal from any connection; on_signal records who sent it, so
    // the tests can compare that with the owner of the name. The subscription keeps a pointer to
    // this object, so the object has to stay where it is until the destructor unsubscribes.
    subscription_ = g_dbus_connection_signal_subscribe (
        connection_, nullptr, radar_bus::kInterface, radar_bus::kFailureSignal, radar_bus::kObjectPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  }

  ~Client ()
  {
    g_dbus_connection_signal_unsubscribe (connection_, subscription_);
    (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
    // Runs what unsubscribing and closing left queued on the default main context, which outlives
    // this client, so that the next test does not inherit it. It does not block and ends when
    // nothing is ready.
    while (g_main_context_iteration (nullptr, FALSE))
      ;
  }

  /* A Properties call, its reply printed with types; a D-Bus error as "error NAME". */
  std::string properties_call (const char *method, GVariant *parameters)
  {
    g_autoptr (GError) error = nullptr;
    // No reply type is given, so a reply of any shape is accepted. Properties.Get normally returns
    // a variant, and the malformed modes have to get through to be printed. The call takes over
    // the floating parameters.
    g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
        connection_, radar_bus::kServiceName, radar_bus::kObjectPath, radar_bus::kPropertiesInterface, method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, scaled_ms (5000), nullptr, &error);
    if (reply == nullptr) {
      // Null when the error did not come from the other side in a D-Bus error reply, such as a
      // timeout; the message is used then.
      g_autofree char *name = g_dbus_error_get_remote_error (error);
      return std::string ("error ") + (name != nullptr ? name : error->message);
    }
    g_autofree char *text = g_variant_print (reply, TRUE);
    return text;
  }

  /* Properties.Get, by default of FailureStatus. */
  std::string get (const char *interface_name = radar_bus::kInterface,
                   const char *property = radar_bus::kFailureStatus)
  {
    return properties_call ("Get", g_variant_new ("(ss)", interface_name, property));
  }

  std::string get_all () { return properties_call ("GetAll", g_variant_new ("(s)", radar_bus::kInterface)); }

  std::string owner_of_service ()
  {
    g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new ("(s)", radar_bus::kServiceName), G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE,
        scaled_ms (5000), nullptr, nullptr);
    // The bus answers with an error when nobody owns the name, so an empty string stands for no
    // owner. A failed call looks the same.
    if (reply == nullptr)
      return "";
    const char *owner = nullptr;
    // The string is borrowed from the reply; the return copies it into a std::string before the
    // reply is released.
    g_variant_get (reply, "(&s)", &owner);
    return owner;
  }

  /* Waits until count signals have come; each as "SENDER PAYLOAD". */
  std::vector<std::string> signals (size_t count)
  {
    (void) run_until ([&] { return signals_.size () >= count; }, 5000);
    // Holds everything received since the client was made, so it can be longer than count, or
    // shorter after a timeout. Comparing the whole list catches both.
    return signals_;
  }

private:
  // Runs when the main context is iterated, as in signals(), not at the moment the signal arrives.
  // An entry looks like ":1.2 (1, 'Blockage', true)".
  static void on_signal (GDBusConnection *, const char *sender, const char *, const char *, const char *,
                         GVariant *parameters, gpointer user_data)
  {
    g_autofree char *text = g_variant_print (parameters, TRUE);
    static_cast<Client *> (user_data)->signals_.push_back (std::string (sender) + " " + text);
  }

  GDBusConnection *connection_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::string> signals_;
};

class RadarSim : public testing::Test {
protected:
  void SetUp () override
  {
    // The client subscribes before the simulator exists, so no signal can be missed. Waiting for
    // the "owned" line keeps a test from calling the service before its name is on the bus.
    bus_ = std::make_unique<PrivateBus> ();
    client_ = std::make_unique<Client> (bus_->address ());
    sim_ = std::make_unique<Child> (std::vector<std::string>{radar_sim_path (), "--bus", bus_->address ()});
    ASSERT_TRUE (sim_->out ().find ("owned com.brov.Radar1", deadline_in ())) << sim_->err ().transcript ();
  }

  /* Sends the commands and an echo behind them, and waits for the echo: the commands are done. */
  void run (const std::vector<std::string> &commands)
  {
    for (const std::string &command : commands)
      sim_->send (command);
    sim_->send ("sync");
    sim_->send ("echo done");
    ASSERT_TRUE (sim_->out ().find ("done", deadline_in ()))
        << sim_->out ().transcript () << sim_->err ().transcript ();
  }

  // Members are destroyed in reverse order: the simulator goes first, then the client, and the bus
  // both were connected to goes last.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Child> sim_;
};

// The entries as g_variant_print writes them, in the service's order and without the braces, so
// that a test can put another entry in front or wrap them in a different reply.
constexpr char kDefaultEntries[] =
    "'Interference': <(0, false)>, 'Blockage': <(1, false)>, 'Temperature': <(2, false)>, "
    "'Saturation': <(3, false)>";

struct ReplyCase {
  const char *mode;
  std::string expected;
};

TEST_F (RadarSim, ServesEachReplyModeAsTold)
{
  // The modes run one after another on the same simulator, so each must fully replace the one
  // before. The bad entry stands in front of the four sound ones, and 2147483647 is the largest
  // code a signed 32-bit integer holds. The empty dictionary is printed with its type because the
  // text alone would not tell it.
  const ReplyCase cases[] = {
      {"normal", std::string ("(<{") + kDefaultEntries + "}>,)"},
      {"not-v", "('no variant here',)"},
      {"not-dict", "(<['Interference', 'Blockage']>,)"},
      {"bad-entry", std::string ("(<{'Garbled': <(4, 'on')>, ") + kDefaultEntries + "}>,)"},
      {"negative", std::string ("(<{'Negative': <(-1, true)>, ") + kDefaultEntries + "}>,)"},
      {"huge", std::string ("(<{'Huge': <(2147483647, true)>, ") + kDefaultEntries + "}>,)"},
      {"empty", "(<@a{sv} {}>,)"},
      {"error", "error com.brov.Radar1.Error.Unavailable"},
  };
  for (const ReplyCase &reply : cases) {
    run ({std::string ("reply ") + reply.mode});
    EXPECT_EQ (client_->get (), reply.expected) << "reply " << reply.mode;
  }
}

/* GetAll is for tools that browse the bus: it serves the sound status whatever the reply mode. */
TEST_F (RadarSim, GetAllServesTheSoundStatusInEveryReplyMode)
{
  for (const char *mode : {"normal", "not-v", "error"}) {
    run ({std::string ("reply ") + mode});
    EXPECT_EQ (client_->get_all (), std::string ("({'FailureStatus': <{") + kDefaultEntries + "}>},)")
        << "reply " << mode;
  }
}

/* GDBus answers these from the introspection data before the simulator sees them. */
TEST_F (RadarSim, AnswersUnknownPropertiesAndInterfacesAndWritesWithErrors)
{
  EXPECT_EQ (client_->get (radar_bus::kInterface, "Nothing"), "error org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ (client_->get ("com.brov.Other", radar_bus::kFailureStatus),
             "error org.freedesktop.DBus.Error.InvalidArgs");
  // The value is an empty a{sv}, the type the property has, so the refusal is about writing and
  // not about a wrong type. An empty array needs its element type spelled out.
  EXPECT_EQ (client_->properties_call (
                 "Set", g_variant_new ("(ssv)", radar_bus::kInterface, radar_bus::kFailureStatus,
                                       g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0))),
             "error org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ (client_->properties_call ("GetAll", g_variant_new ("(s)", "com.brov.Other")),
             "error org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F (RadarSim, EmitsFromTheOwnerAndKeepsThePropertyInStep)
{
  std::string owner = client_->owner_of_service ();
  ASSERT_FALSE (owner.empty ());
  // A repeated set is signalled again, and the removal sends nothing, so seven commands give five
  // signals. Adding Blockage again changes its code from 1 to 5 and, with no state given, turns it
  // off.
  run ({"set Blockage on", "wait 1", "set Blockage on", "add Fog 7 true", "add Blockage 5",
        "remove Temperature", "emit -1 Phantom 1"});
  EXPECT_EQ (client_->signals (5),
             (std::vector<std::string>{owner + " (1, 'Blockage', true)", owner + " (1, 'Blockage', true)",
                                       owner + " (7, 'Fog', true)", owner + " (5, 'Blockage', false)",
                                       owner + " (-1, 'Phantom', true)"}));
  // Blockage keeps its second place with the new code, while Fog goes to the end. Phantom is
  // missing because emit sends a signal without touching the property.
  EXPECT_EQ (client_->get (), "(<{'Interference': <(0, false)>, 'Blockage': <(5, false)>, "
                              "'Saturation': <(3, false)>, 'Fog': <(7, true)>}>,)");
  std::string out = sim_->out ().transcript ();
  for (const char *line : {"emitted 1 Blockage true", "emitted 5 Blockage false", "emitted -1 Phantom true"})
    EXPECT_NE (out.find (line), std::string::npos) << line << "\n" << out;
}

TEST_F (RadarSim, DropsAndTakesItsName)
{
  run ({"drop"});
  EXPECT_EQ (client_->owner_of_service (), "");
  run ({"take"});
  EXPECT_NE (client_->owner_of_service (), "");
  // Flapping ends with the name owned again. The count below follows from the commands: one
  // release from the drop and two from the flaps make three.
  run ({"flap 2"});
  EXPECT_NE (client_->owner_of_service (), "");
  std::string out = sim_->out ().transcript ();
  size_t released = 0;
  // Each search starts one character behind the last match, so a line is not counted twice.
  for (size_t at = out.find ("released com.brov.Radar1"); at != std::string::npos;
       at = out.find ("released com.brov.Radar1", at + 1))
    released++;
  EXPECT_EQ (released, 3u) << out;
}

TEST_F (RadarSim, SkipsBadLinesAndGoesOn)
{
  // The complaints carry line numbers, which start at 1 here because nothing was sent before this.
  // The seventh line is good: the text from the # on is ignored and the command still runs.
  run ({"set Nothing on", "set Blockage maybe", "frobnicate", "add Fog x", "wait soon", "reply sideways",
        "set Blockage on # a comment"});
  for (const char *complaint : {"line 1: no reason \"Nothing\"", "line 2: bad state \"maybe\"",
                                "line 3: unknown command \"frobnicate\"", "line 4: bad code \"x\"",
                                "line 5: bad wait \"soon\"", "line 6: unknown reply mode \"sideways\""})
    EXPECT_TRUE (sim_->err ().find (complaint, deadline_in ())) << complaint << "\n"
                                                                << sim_->err ().transcript ();
  // Blockage is the one reason that differs from the defaults, so the six bad lines changed
  // nothing.
  EXPECT_EQ (client_->get (), "(<{'Interference': <(0, false)>, 'Blockage': <(1, true)>, "
                              "'Temperature': <(2, false)>, 'Saturation': <(3, false)>}>,)");
}

TEST_F (RadarSim, ExitsZeroOnQuit)
{
  sim_->send ("quit");
  auto status = sim_->wait_exit (deadline_in ());
  ASSERT_TRUE (status.has_value ());
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << *status;
}

struct ExitCase {
  std::vector<std::string> arguments;
  int code;
};

TEST (RadarSimOptions, ExitsWithTheDocumentedCodes)
{
  // A plain test without the fixture, since each case starts a simulator with its own arguments.
  // The bus is shared by the cases, which run one at a time.
  PrivateBus bus;
  ScratchDir dir;
  std::string script = dir.write ("script", "set Saturation on\n# nothing else\n");
  // Code 0 is for a script that ran to its end, and 1 for an address that is well formed but
  // cannot be reached. Code 2 covers arguments that cannot be used: a malformed address, a reason
  // without a numeric code, a script that cannot be opened and an unknown option.
  const ExitCase cases[] = {
      {{"--bus", bus.address (), "--script", script}, 0},
      {{"--bus", "unix:path=/nonexistent/radar-sim-test"}, 1},
      {{"--bus", "not an address"}, 2},
      {{"--bus", bus.address (), "--reasons", "Fog"}, 2},
      {{"--bus", bus.address (), "--reasons", "Fog=big"}, 2},
      {{"--bus", bus.address (), "--script", "/nonexistent/script"}, 2},
      {{"--bogus"}, 2},
  };
  for (const ExitCase &exit_case : cases) {
    std::vector<std::string> argv{radar_sim_path ()};
    argv.insert (argv.end (), exit_case.arguments.begin (), exit_case.arguments.end ());
    Child sim (argv);
    // Ends the simulator's standard input, so that one that did start has no further commands to
    // wait for.
    sim.close_input ();
    auto status = sim.wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ()) << exit_case.arguments[1];
    EXPECT_TRUE (WIFEXITED (*status)) << exit_case.arguments[1];
    EXPECT_EQ (WEXITSTATUS (*status), exit_case.code) << exit_case.arguments.back () << "\n"
                                                      << sim.err ().transcript ();
  }
}

} // namespace
