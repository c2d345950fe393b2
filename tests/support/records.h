/* The runner's event records (one JSON object a line, see README.md): one reader that checks every
 * record it reads, and one labeller that names each declared event and renders the records that
 * concern it. A record may carry members beyond those read here (more are coming); they are passed
 * over. */
#pragma once

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

inline constexpr char kFailureTopic[] = "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure";
inline constexpr char kTamperingTopic[] = "tns1:RadarSource/tnsbrov:Tampering";
inline constexpr char kSceneTopic[] = "tns1:VideoSource/tns1:GlobalSceneChange/tns1:AnalyticsService";

/* One key of a record: {"type": ..., "value": ...} with the value of the JSON type "type" names. */
struct Key {
  std::string type;  /* "int", "bool" or "string" */
  std::string value; /* as text: 1, true, or the string */
  std::optional<std::string> key_nice_name;
  std::optional<std::string> value_nice_name;
  std::vector<std::string> tags;
};

/* Items of "source", "data" or "value_nice_names" in their order: the name, and the value as JSON
 * text (4, true, "Garden"). */
using Items = std::vector<std::pair<std::string, std::string>>;

struct Record {
  std::string event;     /* declare, update, withdraw or snapshot */
  std::string operation; /* Initialized, Changed or Deleted; empty when the record names none */
  gint64 id = -1;
  std::string topic;
  std::string time; /* UTC, ISO 8601 with microseconds */
  gint64 monotonic_us = 0;
  Items source;
  Items data;
  Items value_nice_names;
  std::map<std::string, Key> keys;

  /* The value of key as text, or nothing when the record has no such key. */
  std::optional<std::string> value (const std::string &key) const;
};

/* Parses and checks one record line; nothing, with the reason in *error, when it is not one. */
std::optional<Record> parse_record (const std::string &line, std::string *error = nullptr);

/* "name=value ..." of items. */
std::string items_text (const Items &items);

/* The whole lines written to output so far, without their newlines. */
std::vector<std::string> lines_of (GMemoryOutputStream *output);

/* The declared events as the records tell them, each under a readable label: "fail ch1 r3",
 * "fail any r3", "tamper ch1", "scene src0" (the topic itself for any other event). */
class EventBook {
public:
  /* Notes the record (a declaration adds, a withdrawal removes) and renders it as
   * "EVENT LABEL: key=value ..." with the keys sorted; a withdrawal as "withdraw LABEL". */
  std::string take (const Record &record);
  std::vector<std::string> declared_labels () const; /* sorted */
  size_t size () const { return declared_.size (); }
  bool empty () const { return declared_.empty (); }

private:
  /* The label of a declared event, or "undeclared #ID". */
  std::string label (gint64 id) const;

  std::map<gint64, std::string> declared_;
};

} // namespace test_support
