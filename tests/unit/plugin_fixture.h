/* The fixture of the plugin's unit tests: a fresh fake and a created, initialised plugin. */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"
#include "radar_failure.h"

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

  int host_context_ = 42;
  bool expect_clean_ = true;
  RadarFailurePlugin *plugin_ = nullptr;
};
