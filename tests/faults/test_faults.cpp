/* The fault table: the real plugin in the real host library on a private bus, with each host
 * operation failing in turn. Every row checks the plugin's log line and state after the fault, and
 * that the next service-up starts clean: the declarations of a fresh start-up, nothing left from
 * before, one live subscription. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "corvane_plugin_host.h"
#include "expected_records.h"
#include "kro_radar_settings.h"
#include "private_bus.h"
#include "radar_failure.h"
#include "radar_service.h"
#include "records.h"
#include "timeouts.h"

using namespace test_support;

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

namespace {

/* Short, so that a read that is never answered fails quickly. */
const int kCallTimeoutMs = scaled_ms (250);

/* What a fresh start-up with the default reasons declares on radar channel 1. */
const std::vector<std::string> kFreshDeclarations = declarations_of (radar_service::default_reasons ());

/* The plugin's log lines (no domain), as "LEVEL: text". */
struct LogRecorder {
  std::mutex mutex;
  std::vector<std::string> lines;

  static void record (const char *domain, GLogLevelFlags level, const char *message, gpointer data)
  {
    auto *self = static_cast<LogRecorder *> (data);
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 || g_getenv ("FAULTS_LOG") != nullptr)
      g_printerr ("%s: %s\n", domain != nullptr ? domain : "-", message);
    if (domain != nullptr)
      return;
    const char *name = (level & G_LOG_LEVEL_WARNING) ? "WARNING"
                       : (level & G_LOG_LEVEL_DEBUG) ? "DEBUG"
                                                     : "OTHER";
    std::lock_guard<std::mutex> lock (self->mutex);
    self->lines.push_back (std::string (name) + ": " + message);
  }
  std::vector<std::string> since (size_t mark)
  {
    std::lock_guard<std::mutex> lock (mutex);
    return std::vector<std::string> (lines.begin () + std::min (mark, lines.size ()), lines.end ());
  }
  size_t mark ()
  {
    std::lock_guard<std::mutex> lock (mutex);
    return lines.size ();
  }
};

/* One row: the fault at service-up, what the plugin logs, and the state it is left in. */
struct Fault {
  const char *name;
  const char *description;
  Reply reply;
  Answer answer;
  std::vector<std::string> log;
  int registered;
  guint declared;
};

void PrintTo (const Fault &fault, std::ostream *out) { *out << fault.description; }

class FaultTable : public testing::TestWithParam<Fault> {
protected:
  void SetUp () override
  {
    g_log_set_default_handler (LogRecorder::record, &log_);
    connection_ = connect_bus (test_bus_address ());
    ASSERT_NE (connection_, nullptr);
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());
    producer_ = event_producer_new (G_OUTPUT_STREAM (output_), EVENT_FORMAT_JSON);
    host_ = CorvaneHost{connection_, producer_, kCallTimeoutMs, nullptr, 0, 0};
    kro_radar_set_channel (TRUE, 1);
    plugin_ = plugin_create (&host_);
    ASSERT_NE (plugin_, nullptr);
    ASSERT_EQ (plugin_initialize (plugin_, nullptr), 1);
  }

  void TearDown () override
  {
    if (plugin_ != nullptr) {
      corvane_plugin_host_shutdown (base ());
      plugin_destroy (plugin_);
    }
    if (producer_ != nullptr) {
      EXPECT_EQ (event_producer_count (producer_), 0u) << "events left declared at the end";
    }
    g_clear_pointer (&producer_, event_producer_free);
    g_clear_object (&output_);
    if (connection_ != nullptr)
      (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_clear_object (&connection_);
    g_log_set_default_handler (g_log_default_handler, nullptr);
  }

  CorvanePlugin *base () { return &plugin_->base; }
  bool up () { return corvane_plugin_host_service_is_up (base ()); }

  /* Every record written so far, rendered by a labeller that has read them all. */
  std::vector<std::string> records ()
  {
    EventBook book;
    std::vector<std::string> out;
    for (const std::string &line : lines_of (output_)) {
      std::string error;
      auto record = parse_record (line, &error);
      if (!record.has_value ()) {
        ADD_FAILURE () << "not a record (" << error << "): " << line;
        continue;
      }
      out.push_back (book.take (*record));
    }
    return out;
  }

  /* The records of one kind (declare, update, ...) written after the first mark records. */
  std::vector<std::string> records_since (size_t mark, const std::string &kind)
  {
    std::vector<std::string> all = records ();
    std::vector<std::string> out;
    for (size_t i = mark; i < all.size (); i++)
      if (g_str_has_prefix (all[i].c_str (), (kind + " ").c_str ()))
        out.push_back (all[i]);
    return out;
  }

  /* The next service-up starts clean: a fresh start-up's declarations and nothing else, no
   * complaint, and one live subscription (one update per event for one change). */
  void expect_clean_service_up ()
  {
    ASSERT_TRUE (run_until ([this] { return !up (); })) << "the faulty service did not go";
    EXPECT_EQ (event_producer_count (producer_), 0u) << "left declared while the service was away";

    size_t records_mark = records ().size ();
    size_t log_mark = log_.mark ();
    RadarService service (test_bus_address ());
    service.own ();
    ASSERT_TRUE (run_until ([this] {
      return plugin_->registered == 1 && event_producer_count (producer_) == kFreshDeclarations.size ();
    })) << "no clean start-up after the fault";
    EXPECT_THAT (records_since (records_mark, "declare"), UnorderedElementsAreArray (kFreshDeclarations));
    EXPECT_THAT (log_.since (log_mark), IsEmpty ());

    size_t update_mark = records ().size ();
    service.emit (0, "Interference", true);
    ASSERT_TRUE (run_until ([&] { return records_since (update_mark, "update").size () >= 2; }));
    drain (connection_); /* a second delivery of the signal would be here by now */
    EXPECT_THAT (records_since (update_mark, "update"),
                 ElementsAreArray (updates_of (radar_service::default_reasons ()[0], true)));
  }

  LogRecorder log_;
  GDBusConnection *connection_ = nullptr;
  GMemoryOutputStream *output_ = nullptr;
  EventProducer *producer_ = nullptr;
  CorvaneHost host_{};
  RadarFailurePlugin *plugin_ = nullptr;
};

TEST_P (FaultTable, LogsTheFaultAndTheNextServiceUpStartsClean)
{
  const Fault &fault = GetParam ();
  {
    RadarService service (test_bus_address ());
    service.set_reply (fault.reply, fault.answer, 3 * kCallTimeoutMs);
    service.own ();
    /* Done when the plugin has said what it says, and the host has seen any vanishing. */
    ASSERT_TRUE (run_until ([&] {
      return service.reads () > 0 && log_.since (0).size () >= fault.log.size () &&
             (fault.answer != Answer::kLeaveAfter || !up ()) &&
             event_producer_count (producer_) == fault.declared;
    })) << "the fault did not play out; log so far: "
        << testing::PrintToString (log_.since (0));
    EXPECT_THAT (log_.since (0), ElementsAreArray (fault.log));
    EXPECT_EQ (plugin_->registered, fault.registered);
    EXPECT_EQ (event_producer_count (producer_), fault.declared);
  }
  expect_clean_service_up ();
}

const char kGetFailed[] = "WARNING: Could not get property FailureStatus: ";
const char kSetupFailed[] = "WARNING: Failed to setup radar failure event";

INSTANTIATE_TEST_SUITE_P (
    EveryHostOperation, FaultTable,
    testing::Values (
        Fault{"NeverAnswered",
              "the property read is never answered",
              Reply::kNormal,
              Answer::kNever,
              {std::string (kGetFailed) + "Timeout was reached", kSetupFailed},
              0,
              0},
        Fault{"AnsweredLate",
              "the property read is answered after the timeout",
              Reply::kNormal,
              Answer::kLate,
              {std::string (kGetFailed) + "Timeout was reached", kSetupFailed},
              0,
              0},
        Fault{"ErrorReply",
              "the property read gets an error reply",
              Reply::kError,
              Answer::kAtOnce,
              {std::string (kGetFailed) +
                   "GDBus.Error:com.brov.Radar1.Error.Unavailable: Failure status unavailable",
               kSetupFailed},
              0,
              0},
        Fault{"LeavesInstead",
              "the service leaves the bus instead of answering",
              Reply::kNormal,
              Answer::kLeaveInstead,
              {std::string (kGetFailed) +
                   "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient disconnected from "
                   "message bus without replying",
               kSetupFailed},
              0,
              0},
        Fault{"NotAVariant",
              "the reply is not a variant",
              Reply::kNotVariant,
              Answer::kAtOnce,
              {"WARNING: Got unexpected failure status result ((s))", kSetupFailed},
              0,
              0},
        Fault{"NotADictionary",
              "the variant holds no dictionary",
              Reply::kNotDictionary,
              Answer::kAtOnce,
              {"WARNING: Did not get the expected signal (got type 'as')", kSetupFailed},
              0,
              0},
        Fault{"BadEntry",
              "one entry is of a wrong type",
              Reply::kBadEntry,
              Answer::kAtOnce,
              {"WARNING: Ignoring failure reason \"Garbled\": unexpected type '(is)'"},
              1,
              guint (kFreshDeclarations.size ())},
        /* The host learns of the vanishing only after the plugin has subscribed: the service-down
         * that follows takes everything back. */
        Fault{"VanishesBetween",
              "the service vanishes between the read and the subscription",
              Reply::kNormal,
              Answer::kLeaveAfter,
              {},
              0,
              0}),
    [] (const testing::TestParamInfo<Fault> &info) { return std::string (info.param.name); });

/* The event output refuses an update: the event system dropped the declaration under the slot. */
TEST_F (FaultTable, DispatchFailingIsLoggedAndTheNextServiceUpStartsClean)
{
  {
    RadarService service (test_bus_address ());
    service.own ();
    ASSERT_TRUE (run_until ([this] {
      return plugin_->registered == 1 && event_producer_count (producer_) == kFreshDeclarations.size ();
    }));
    /* The channel's failure event of reason 0: slot 0 + 1 * (4 + 2). */
    int id = GPOINTER_TO_INT (g_hash_table_lookup (base ()->events, GINT_TO_POINTER (6)));
    ASSERT_TRUE (event_producer_withdraw (producer_, id));

    size_t mark = records ().size ();
    size_t log_mark = log_.mark ();
    service.emit (0, "Interference", true);
    ASSERT_TRUE (run_until ([&] { return !records_since (mark, "update").empty (); }));
    EXPECT_THAT (log_.since (log_mark), ElementsAre ("DEBUG: Failure: The event in slot 6 (id " +
                                                     std::to_string (id) + ") is not declared"));
    /* The Any event is still updated, and the state kept. */
    EXPECT_THAT (records_since (mark, "update"),
                 ElementsAre ("update fail any r0: disruption=true reason=0"));
    EXPECT_EQ (plugin_->states[0], 1);
  }
  expect_clean_service_up ();
}

} // namespace
