/* The fixture of the plugin's unit tests: a fresh fake and a created, initialised plugin. */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_host.h"
#include "radar_failure.h"

/* The host calls of every start-up: the status read and the subscription. */
inline constexpr char kRead[] = "get_property(1, ('com.brov.Radar1', 'FailureStatus'))";
inline constexpr char kSubscribe[] = "setup_signal(1, RadarFailure)";

/* Expected call sequences built from shared parts. */
inline std::vector<std::string> concat (std::vector<std::string> a, const std::vector<std::string> &b)
{
  a.insert (a.end (), b.begin (), b.end ());
  return a;
}

class PluginTest : public testing::Test {
protected:
  void SetUp () override { fake::reset (); }
  /* Every live value callback is asked before the plugin goes (a dangling context shows up under
   * the sanitizer), and nothing of the plugin may stay declared after it. */
  void TearDown () override
  {
    if (plugin_ != nullptr) {
      fake::ask_all ();
      plugin_destroy (plugin_);
      if (expect_clean_) {
        EXPECT_THAT (fake::declared (), testing::IsEmpty ());
      }
    }
    EXPECT_EQ (fake::replies_alive (), 0) << "a property reply was not released";
    fake::reset ();
  }

  /* A created plugin; the radar channel as the utility library reports it. */
  RadarFailurePlugin *create (std::optional<int> radar_channel = 1)
  {
    fake::settings ().radar_channel = radar_channel;
    plugin_ = plugin_create (&host_context_);
    fake::clear_calls ();
    return plugin_;
  }

  /* A created plugin that has read status and subscribed, with the calls so far cleared. */
  RadarFailurePlugin *start (GVariant *status, std::optional<int> radar_channel = 1)
  {
    create (radar_channel);
    fake::set_status (status);
    radar_service_up (plugin_);
    fake::clear_calls ();
    fake::clear_logs ();
    return plugin_;
  }

  /* A service-up over status, the calls and logs kept, then settle (). */
  void up (GVariant *status)
  {
    fake::set_status (status);
    radar_service_up (plugin_);
    settle ();
  }

  /* Signals "(isb)" to the plugin as the host would. */
  void signal (int code, const char *name, bool state)
  {
    g_autoptr (GVariant) parameters = g_variant_ref_sink (g_variant_new ("(isb)", code, name, state));
    radar_handle_signal (plugin_, 1, parameters);
  }

  /* Only the host-library calls (dispatches, withdrawals, reads, subscriptions), without the
   * event library's declaration-building calls. */
  static std::vector<std::string> host_calls ()
  {
    std::vector<std::string> out;
    for (const auto &c : fake::calls ())
      if (c.rfind ("dispatch", 0) == 0 || c.rfind ("undeclare", 0) == 0 || c.rfind ("get_property", 0) == 0 ||
          c.rfind ("setup_signal", 0) == 0 || c.rfind ("declare ->", 0) == 0)
        out.push_back (c);
    return out;
  }

  /* The log lines in order, each "WARNING: text", "DEBUG: text" or "LEVEL n: text"; a line that
   * carries a log domain is marked, since the plugin logs without one. */
  static std::vector<std::string> log_lines ()
  {
    std::vector<std::string> out;
    for (const auto &line : fake::logs ()) {
      std::string level = line.level == G_LOG_LEVEL_WARNING ? "WARNING"
                          : line.level == G_LOG_LEVEL_DEBUG ? "DEBUG"
                                                            : "LEVEL " + std::to_string (line.level);
      out.push_back ((line.has_domain ? "(domain) " : "") + level + ": " + line.message);
    }
    return out;
  }

  /* After a step: asks every live value callback (a context given up too early shows under the
   * sanitizer) and checks that each answer is a boolean and that every event still declared is
   * one the host's slot table names, so that the plugin can still reach it to withdraw it. */
  static void settle ()
  {
    for (const auto &answer : fake::ask_all ())
      EXPECT_THAT (answer, testing::AnyOf (testing::EndsWith ("=0"), testing::EndsWith ("=1")));
    std::set<int> named;
    for (const auto &[slot, id] : fake::slots ())
      named.insert (id);
    for (const auto &[id, event] : fake::declared ())
      EXPECT_EQ (named.count (id), 1u) << "event " << id << " is declared under no slot";
  }

  int host_context_ = 42;
  bool expect_clean_ = true;
  RadarFailurePlugin *plugin_ = nullptr;
};
