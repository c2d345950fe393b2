/* A live run of the test plugin: declarations, updates, snapshots and withdrawals from ready to
 * the stop signal, and a failed start-up healed with back-off. */
#include "runner_fixture.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace runner_test {
namespace {

// Follows the runner from ready to exit with the fixture plugin loaded and the test's radar
// service on the private bus. Owning the name brings the plugin up and yields a declare record, a
// radar signal an update, SIGUSR1 a snapshot, and the loss of the service or a stop signal a
// withdrawal. The tests wait for the visible effect of each step before they take the next, so the
// order of the records is fixed.
TEST_F (RunnerLive, DeclaresUpdatesSnapshotsAndWithdrawsOnSigterm)
{
  start ({"--radar-channel", "3"});
  radar_.own ();
  wait_until_plugin_is_up ();
  ASSERT_EQ (out_->lines ().size (), 1u);
  auto declared = record (0);
  ASSERT_TRUE (declared.has_value ()) << out_->lines ()[0];
  EXPECT_EQ (declared->event, "declare");
  EXPECT_EQ (declared->topic, "tns1:Test");
  EXPECT_EQ (declared->value ("channel"), "3");
  EXPECT_EQ (declared->value ("count"), "4");
  EXPECT_EQ (declared->value ("state"), "false");

  radar_.emit (3, "Saturation", true);
  // Without this wait SIGUSR1 could overtake the radar signal, and the snapshot would come before
  // the update.
  ASSERT_TRUE (run_until ([this] { return out_->lines ().size () == 2; }));
  send (SIGUSR1);
  ASSERT_TRUE (run_until ([this] { return out_->lines ().size () == 3; }));
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);

  const char *expected[] = {"declare", "update", "snapshot", "withdraw"};
  // The withdrawal is written during the stop, so it can be counted only after wait_for_exit has
  // seen the output end.
  ASSERT_EQ (out_->lines ().size (), 4u);
  for (size_t i = 0; i < 4; i++) {
    auto r = record (i);
    ASSERT_TRUE (r.has_value ()) << out_->lines ()[i];
    EXPECT_EQ (r->event, expected[i]);
    // The id stays the same from declare to withdraw, which is how a reader ties the records
    // together.
    EXPECT_EQ (r->id, 1);
  }
  EXPECT_EQ (record (1)->value ("state"), "true");
  EXPECT_EQ (record (2)->value ("state"), "true");
  EXPECT_EQ (record (2)->value ("count"), "4");
}

TEST_F (RunnerLive, WithdrawsWhenTheServiceGoesAndStopsCleanlyOnSigint)
{
  ScratchDir dir;
  const std::string path = dir.file ("events.txt");
  start ({"--format", "text", "--output", path});
  radar_.own ();
  wait_until_plugin_is_up ();
  radar_.release ();
  // The plugin logs this after undeclaring its event, so the withdrawal is down to the lost
  // service and not to the SIGINT that follows.
  ASSERT_TRUE (run_until ([this] { return err_->has_line ("corvane-host: DEBUG: test plugin down"); }));
  send (SIGINT);
  EXPECT_EQ (wait_for_exit (), 0);

  g_autofree char *text = nullptr;
  ASSERT_TRUE (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  ASSERT_EQ (g_strv_length (lines), 3u) << text; /* two records and the empty rest */
  // No --radar-channel is given, and the fixture plugin reports -1 when no channel is available.
  EXPECT_NE (strstr (lines[0], " declare Initialized #1 tns1:Test channel=-1 count=4 state=false"), nullptr)
      << lines[0];
  EXPECT_NE (strstr (lines[1], " withdraw Deleted #1 tns1:Test "), nullptr) << lines[1];
  // With --output the records go to the file alone.
  EXPECT_TRUE (out_->lines ().empty ());
}

TEST_F (RunnerLive, HealsAFailedStartUpWithBackOffLoggingTheFirstFailureAndTheRecovery)
{
  // Set before the service appears, so that the very first status read fails.
  radar_.set_reply (Reply::kError);
  start ({});
  ASSERT_TRUE (radar_.own ());
  // The condition changes without an event in this thread's main loop, hence poll_until. Two reads
  // mean two failed start-ups, as a failed one stops after its first read.
  ASSERT_TRUE (poll_until ([&] { return radar_.reads () == 2; })) << "no second start-up";
  radar_.set_reply (Reply::kNormal);
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("succeeded at attempt 3"); }));
  /* Start-ups at once, one second and three seconds later; the third reads twice (its status, then
   * the fixture's barrier). */
  EXPECT_EQ (radar_.reads (), 4);
  auto count = [&] (const char *text) {
    return std::count_if (err_->lines ().begin (), err_->lines ().end (),
                          [text] (const std::string &line) { return line.find (text) != std::string::npos; });
  };
  // The plugin warns at each failed start-up, while the runner reports only the first: two
  // warnings against one "trying again".
  EXPECT_EQ (count ("test plugin: no status"), 2);
  EXPECT_EQ (count ("failed; trying again"), 1);
  EXPECT_EQ (count ("succeeded at attempt 3"), 1);
  ASSERT_TRUE (record (0).has_value ());
  EXPECT_EQ (record (0)->event, "declare");
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

} // namespace
} // namespace runner_test
