/* Under systemd: readiness, status, watchdog and stop told to the service manager, and the log
 * written to the journal as records with fields. */
#include "notify_socket.h"
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace runner_test {
namespace {

using test_support::NotifySocket;

std::string joined (const std::vector<std::string> &messages)
{
  std::string all;
  for (const std::string &m : messages)
    all += "[" + m + "] ";
  return all;
}

/* Under systemd: ready once the plugin watches its service, the status following the service and its
 * events, the watchdog fed while the loop runs, and the stop announced before the withdrawal. */
TEST_F (RunnerLive, TellsTheServiceManagerReadinessStatusAndWatchdog)
{
  ScratchDir dir;
  NotifySocket manager (dir.file ("notify"));
  start ({}, nullptr, {{"NOTIFY_SOCKET", manager.path ()}, {"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE (run_until ([&] { return !manager.messages ().empty (); }));
  EXPECT_EQ (manager.messages ()[0], "READY=1\nSTATUS=watching com.brov.Radar1");

  radar_.own ();
  wait_until_plugin_is_up ();
  EXPECT_TRUE (run_until ([&] { return manager.received ("STATUS=radar service up, 1 events declared"); }))
      << joined (manager.messages ());
  EXPECT_TRUE (run_until ([&] { return manager.count ("WATCHDOG=1") >= 3; })) << joined (manager.messages ());

  send (SIGHUP);
  EXPECT_TRUE (run_until ([&] { return manager.received ("RELOADING=1"); })) << joined (manager.messages ());
  radar_.release ();
  EXPECT_TRUE (run_until ([&] { return manager.messages ().back () == "STATUS=watching com.brov.Radar1"; }))
      << joined (manager.messages ());
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  EXPECT_EQ (manager.messages ().back (), "STOPPING=1\nSTATUS=withdrawing the events and stopping");
}

/* A socket in the abstract namespace is reached as well; a watchdog meant for another process
 * (WATCHDOG_PID) is not fed. */
TEST_F (RunnerLive, ReachesAnAbstractNotifySocketAndLeavesAnotherProcesssWatchdogAlone)
{
  NotifySocket manager ("corvane-test-notify-" + std::to_string (getpid ()), true);
  start ({}, nullptr,
         {{"NOTIFY_SOCKET", manager.path ()}, {"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", "1"}});
  ASSERT_TRUE (run_until ([&] { return !manager.messages ().empty (); }));
  EXPECT_EQ (manager.messages ()[0], "READY=1\nSTATUS=watching com.brov.Radar1");
  /* Five periods. */
  (void) run_until ([] { return false; }, 500);
  EXPECT_EQ (manager.count ("WATCHDOG=1"), 0u) << joined (manager.messages ());
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  EXPECT_EQ (manager.messages ().back (), "STOPPING=1\nSTATUS=withdrawing the events and stopping");
}

/* The fields of one record in the journal's native protocol (KEY=value lines; no value here holds a
 * newline, which would take the binary form). */
std::map<std::string, std::string> journal_fields (const std::string &datagram)
{
  std::map<std::string, std::string> fields;
  g_auto (GStrv) lines = g_strsplit (datagram.c_str (), "\n", -1);
  for (char **line = lines; *line != nullptr; line++) {
    const char *equals = strchr (*line, '=');
    if (equals != nullptr)
      fields[std::string (*line, equals - *line)] = equals + 1;
  }
  return fields;
}

/* Runs the runner where the journal's socket is a socket of the test's: a mount namespace of its own
 * with a fresh /run, the test's folder on /run/systemd/journal, and JOURNAL_STREAM naming its stderr,
 * as systemd sets it up. */
const char kJournalWrapper[] = "set -e\n"
                               "mount -t tmpfs corvane-test /run\n"
                               "mkdir -p /run/systemd/journal\n"
                               "mount --bind \"$CORVANE_TEST_JOURNAL\" /run/systemd/journal\n"
                               "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)\n"
                               "export JOURNAL_STREAM\n"
                               "exec \"$@\"\n";

bool can_make_mount_namespaces ()
{
  return run_to_end (
             {"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs corvane-test /run"})
             .exit_code == 0;
}

/* Under systemd the log goes to the journal as records with fields, the plugin named in each and a
 * library's domain kept as a field, and nothing as plain lines. Port 1 on loopback refuses the
 * broker link at once. */
TEST_F (RunnerLive, LogsToTheJournalWithTheFieldsUnderSystemd)
{
  if (!can_make_mount_namespaces ())
    GTEST_SKIP () << "no mount namespaces here (unshare -m and mount need CAP_SYS_ADMIN)";
  ScratchDir dir;
  NotifySocket journal (dir.file ("socket")); /* a datagram socket, as the journal's is */
  wrapper_ = {"unshare", "-m", "--propagation", "private", "sh", "-c", kJournalWrapper, "sh"};
  wait_for_ready_line_ = false;
  g_autofree char *journal_dir = g_path_get_dirname (journal.path ().c_str ());
  start ({"--mqtt", "mqtt://127.0.0.1:1/corvane-test"}, nullptr, {{"CORVANE_TEST_JOURNAL", journal_dir}});

  auto find = [&] (const char *message, bool whole = true) -> std::map<std::string, std::string> {
    for (const std::string &datagram : journal.messages ()) {
      auto fields = journal_fields (datagram);
      if (whole ? fields["MESSAGE"] == message : fields["MESSAGE"].rfind (message, 0) == 0)
        return fields;
    }
    return {};
  };
  ASSERT_TRUE (run_until ([&] { return !find ("ready").empty (); })) << joined (journal.messages ());
  auto ready = find ("ready");
  EXPECT_EQ (ready["PRIORITY"], "6");
  EXPECT_EQ (ready["SYSLOG_IDENTIFIER"], "corvane-host");

  radar_.own ();
  ASSERT_TRUE (run_until ([&] { return !find ("test plugin up with 4 reasons").empty (); }))
      << joined (journal.messages ());
  auto up = find ("test plugin up with 4 reasons");
  EXPECT_EQ (up["PRIORITY"], "7");
  EXPECT_EQ (up["CORVANE_PLUGIN"], FIXTURE_PLUGIN_PATH);
  EXPECT_EQ (up["SYSLOG_IDENTIFIER"], "corvane-host");

  ASSERT_TRUE (run_until ([&] { return !find ("cannot connect to 127.0.0.1:1: ", false).empty (); }))
      << joined (journal.messages ());
  auto link = find ("cannot connect to 127.0.0.1:1: ", false);
  EXPECT_EQ (link["GLIB_DOMAIN"], "mqtt");
  EXPECT_EQ (link["PRIORITY"], "4");
  EXPECT_EQ (link["SYSLOG_IDENTIFIER"], "corvane-host");

  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  EXPECT_TRUE (err_->lines ().empty ()) << err_->lines ().front ();
}

} // namespace
} // namespace runner_test
