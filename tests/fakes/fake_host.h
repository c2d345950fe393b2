/* A recording fake of the host plugin library, the event library and the radar utility library:
 * every call the plugin makes is recorded in order, results are settable, and declared events are
 * kept as the event system keeps them, so that their value callbacks can be asked at any moment. */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane_plugin.h"
#include "kro_radar.h"

namespace fake {

struct Key {
  std::string name;
  int type = 0;
  bool has_value = false;
  int int_value = 0;
  std::string string_value;
  bool has_nice_names = false;
  std::optional<std::string> key_nice_name;
  std::optional<std::string> value_nice_name;
  std::optional<std::string> name_space;
  std::vector<std::string> tags;
  EventValueCallback callback = nullptr;
  gpointer user_data = nullptr;
};

struct Event {
  int id = 0;
  std::vector<Key> keys;
  const Key *key (const std::string &name) const;
};

/* How test failures show an event: its id, then its keys, with the values of the topic levels. */
inline void PrintTo (const Event &event, std::ostream *out)
{
  *out << "event " << event.id << " [";
  for (size_t i = 0; i < event.keys.size (); i++)
    *out << (i ? ", " : "") << event.keys[i].name
         << (event.keys[i].name.rfind ("topic", 0) == 0 ? "=" + event.keys[i].string_value : "");
  *out << "]";
}

struct LogLine {
  GLogLevelFlags level;
  bool has_domain;
  std::string message;
};

/* What the fake answers; reset() restores these defaults. */
struct Settings {
  std::optional<int> radar_channel; /* none: the device has no radar channel */
  int fail_connection_at = 0;       /* channel index whose set-up fails; 0: none */
  GVariant *reply = nullptr;        /* property reply (owned, sunk); NULL: the read fails */
  std::optional<std::string> property_error;
  bool subscribe_ok = true;
  std::optional<std::string> subscribe_error;
  bool dispatch_ok = true; /* also fails for a slot that holds no declaration */
  std::optional<std::string> dispatch_error;
  int next_id = 1; /* the next declaration id */
  /* Runs right after each call is recorded, with its text: lets a test look at the plugin at the
   * moment of a host call (for instance what a value callback answers during a dispatch). */
  std::function<void (const std::string &call)> on_call;
};

/* Clears calls, logs, events and settings; installs the log recorder. */
void reset ();
Settings &settings ();

/* Sets the property reply: "(v)" around value; a reply whose memory is counted by replies_alive(). */
void set_reply (GVariant *reply);
void set_status (GVariant *dictionary); /* reply = "(v)" of the dictionary */
/* Replies handed out whose memory (with every value taken out of them) is not yet released. */
int replies_alive ();

const std::vector<std::string> &calls ();
std::vector<std::string> calls_since (size_t mark);
void clear_calls ();

const std::vector<LogLine> &logs ();
std::vector<std::string> log_texts (GLogLevelFlags level);
void clear_logs ();

/* The live declared events by declaration id, and the host's slot table. */
const std::map<int, Event> &declared ();
const Event *event_at_slot (int slot);
std::map<int, int> slots (); /* slot -> declaration id */

/* Asks every value callback of every declared event; each answer "id/key=value". */
std::vector<std::string> ask_all ();
/* Asks one key of the event under slot; nullopt when no such event, key or callback. */
std::optional<int> ask (int slot, const std::string &key);

/* The host context and pass-through argument as the plugin passed them on. */
gpointer last_host_context ();

/* Builds a failure-status dictionary from (name, code, state) entries, in order. */
struct Reason {
  const char *name;
  int code;
  bool state;
};
GVariant *status (std::initializer_list<Reason> reasons);
/* The same from (name, value) entries, the values taken as they are (floating ones sunk): for
 * entries that are not "(ib)". */
GVariant *status_of (std::initializer_list<std::pair<const char *, GVariant *>> entries);

/* The host's callbacks as the plugin installed them. */
CorvanePlugin *base ();

} // namespace fake
