/* The fault table: the real plugin in the real host library on a private bus, with each host
 * operation failing in turn. Every row checks the plugin's log line and state after the fault, and
 * that the next service-up starts clean: the declarations of a fresh start-up, nothing left from
 * before, one live subscription. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "corvane_plugin_host.h"
#include "kro_radar_settings.h"
#include "radar_failure.h"
#include "radar_service.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

namespace {

/* Short, so that a read that is never answered fails quickly. */
constexpr int kCallTimeoutMs = 250;

constexpr char kFailureTopic[] = "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure";

/* What a fresh start-up with Interference=0 and Saturation=3 declares on radar channel 1. */
const std::vector<std::string> kFreshDeclarations = {
    std::string (kFailureTopic) + " channel=1 disruption=false reason=0",
    std::string (kFailureTopic) + " channel=1 disruption=false reason=3",
    "tns1:RadarSource/tnsbrov:Tampering channel=1 tampering=0",
    "tns1:VideoSource/tns1:GlobalSceneChange/tns1:AnalyticsService Source=0 State=false",
    std::string (kFailureTopic) + " channel=-1 disruption=false reason=0",
    std::string (kFailureTopic) + " channel=-1 disruption=false reason=3",
};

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

/* One event record, as "EVENT TOPIC key=value ..." with the keys sorted. */
std::string render (JsonObject *record, std::string *event)
{
  *event = json_object_get_string_member (record, "event");
  std::string text = json_object_get_string_member (record, "topic");
  if (!json_object_has_member (record, "keys"))
    return text;
  JsonObject *keys = json_object_get_object_member (record, "keys");
  g_autoptr (GList) names = json_object_get_members (keys);
  names = g_list_sort (names, reinterpret_cast<GCompareFunc> (g_strcmp0));
  for (GList *l = names; l != nullptr; l = l->next) {
    const char *name = static_cast<const char *> (l->data);
    JsonNode *value = json_object_get_member (json_object_get_object_member (keys, name), "value");
    text += std::string (" ") + name + "=";
    if (json_node_get_value_type (value) == G_TYPE_BOOLEAN)
      text += json_node_get_boolean (value) ? "true" : "false";
    else if (json_node_get_value_type (value) == G_TYPE_INT64)
      text += std::to_string (json_node_get_int (value));
    else
      text += json_node_get_string (value);
  }
  return text;
}

/* One row: the fault at service-up, what the plugin logs, and the state it is left in. */
struct Fault {
  const char *name;
  const char *description;
  GetMode mode;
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
    connection_ = test_bus_connect ();
    ASSERT_NE (connection_, nullptr);
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());
    producer_ = event_producer_new (G_OUTPUT_STREAM (output_), EVENT_FORMAT_JSON);
    host_ = CorvaneHost{connection_, producer_, kCallTimeoutMs};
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

  /* Every record written so far, rendered; with its event name in events. */
  std::vector<std::string> records (std::vector<std::string> *events = nullptr)
  {
    std::string text (static_cast<const char *> (g_memory_output_stream_get_data (output_)),
                      g_memory_output_stream_get_data_size (output_));
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size ();) {
      size_t end = text.find ('\n', start);
      if (end == std::string::npos)
        break; /* a record is written whole, with its newline */
      g_autoptr (JsonParser) parser = json_parser_new ();
      std::string line = text.substr (start, end - start);
      start = end + 1;
      if (!json_parser_load_from_data (parser, line.c_str (), -1, nullptr)) {
        ADD_FAILURE () << "not a record: " << line;
        continue;
      }
      std::string event;
      out.push_back (render (json_node_get_object (json_parser_get_root (parser)), &event));
      if (events != nullptr)
        events->push_back (event);
    }
    return out;
  }

  /* The records of one kind written after the first mark records. */
  std::vector<std::string> records_since (size_t mark, const std::string &kind)
  {
    std::vector<std::string> events;
    std::vector<std::string> all = records (&events);
    std::vector<std::string> out;
    for (size_t i = mark; i < all.size (); i++)
      if (events[i] == kind)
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
    RadarService service (GetMode::kNormal);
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
                 ElementsAre (std::string (kFailureTopic) + " disruption=true reason=0",
                              std::string (kFailureTopic) + " disruption=true reason=0"));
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
    RadarService service (fault.mode, 3 * kCallTimeoutMs);
    service.own ();
    /* Done when the plugin has said what it says, and the host has seen any vanishing. */
    ASSERT_TRUE (run_until ([&] {
      return service.gets () > 0 && log_.since (0).size () >= fault.log.size () &&
             (fault.mode != GetMode::kVanishAfterAnswer || !up ()) &&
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
              GetMode::kNever,
              {std::string (kGetFailed) + "Timeout was reached", kSetupFailed},
              0,
              0},
        Fault{"AnsweredLate",
              "the property read is answered after the timeout",
              GetMode::kLate,
              {std::string (kGetFailed) + "Timeout was reached", kSetupFailed},
              0,
              0},
        Fault{"ErrorReply",
              "the property read gets an error reply",
              GetMode::kError,
              {std::string (kGetFailed) + "GDBus.Error:org.freedesktop.DBus.Error.Failed: radar busy",
               kSetupFailed},
              0,
              0},
        Fault{"LeavesInstead",
              "the service leaves the bus instead of answering",
              GetMode::kDisconnectInstead,
              {std::string (kGetFailed) +
                   "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient disconnected from "
                   "message bus without replying",
               kSetupFailed},
              0,
              0},
        Fault{"NotAVariant",
              "the reply is not a variant",
              GetMode::kNotVariant,
              {"WARNING: Got unexpected failure status result ((s))", kSetupFailed},
              0,
              0},
        Fault{"NotADictionary",
              "the variant holds no dictionary",
              GetMode::kNotDictionary,
              {"WARNING: Did not get the expected signal (got type 'as')", kSetupFailed},
              0,
              0},
        Fault{"BadEntry",
              "one entry is of a wrong type",
              GetMode::kBadEntry,
              {"WARNING: Ignoring failure reason \"Garbled\": unexpected type '(is)'"},
              1,
              guint (kFreshDeclarations.size ())},
        /* The host learns of the vanishing only after the plugin has subscribed: the service-down
         * that follows takes everything back. */
        Fault{"VanishesBetween",
              "the service vanishes between the read and the subscription",
              GetMode::kVanishAfterAnswer,
              {},
              0,
              0}),
    [] (const testing::TestParamInfo<Fault> &info) { return std::string (info.param.name); });

/* The event output refuses an update: the event system dropped the declaration under the slot. */
TEST_F (FaultTable, DispatchFailingIsLoggedAndTheNextServiceUpStartsClean)
{
  {
    RadarService service (GetMode::kNormal);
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
                 ElementsAre (std::string (kFailureTopic) + " disruption=true reason=0"));
    EXPECT_EQ (plugin_->states[0], 1);
  }
  expect_clean_service_up ();
}

} // namespace
