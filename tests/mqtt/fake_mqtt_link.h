/* A fake of the MQTT link (mqtt_link.h) for the sink's tests: it records every publish and plays
 * the link's thread and a broker as the test scripts them. Like libmosquitto it holds every message
 * it takes until the broker acknowledges it, in order; as the link does, it begins every connection
 * with nothing held and its message ids from 1 again; the broker is a model that applies retained
 * messages and clears in the order they arrive. What the thread says (CONNECTED, LOST, ACKED, ...)
 * reaches the sink through the main context, in order, as the real link's does. */
#pragma once

#include "mqtt_link.h"

#include <glib.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct FakePublish {
  std::string topic;
  std::optional<std::string> payload; /* none: a clear */
  bool retain;
  int mid;        /* 0: not taken */
  int connection; /* the sink's connection it was published on (0: none) */
};

/* The broker as the sink's messages leave it. */
struct FakeBroker {
  std::map<std::string, std::string> retained;
  std::vector<FakePublish> arrived; /* every message that reached it, in order */

  void take (const FakePublish &message);
};

class FakeLink {
public:
  /* The one that the last mqtt_link_new made, kept after mqtt_link_free (which only stops it) until
   * the next one. */
  static FakeLink *current ();

  /* The thread connects (to a broker that may be fresh) with a new client object: what the last one
   * held, and its acknowledgements not taken, are gone; then the sink hears CONNECTED. */
  void connect (const std::string &broker = "fake:1883");
  /* The connection goes (the sink hears LOST); from now on publish says GONE until connect. What is
   * held stays held. */
  void lose ();
  /* The thread has lost the connection, but the sink has not heard it yet. */
  void lose_quietly () { up_ = false; }
  /* Someone publishes payload on topic, not retained: the sink hears it as a MESSAGE when it
   * listens to that topic on this connection. */
  void hear (const std::string &topic, const std::string &payload);
  /* A broker that starts anew keeps nothing. */
  void restart_broker () { broker_ = FakeBroker{}; }
  /* The broker takes the first count of the messages held (all by default), in order, and
   * acknowledges them; the link wakes the sink when it asked for that. */
  void deliver (size_t count = SIZE_MAX);
  /* From now on, while anything is held, the broker takes count of it per millisecond (0: none, a
   * broker that stopped reading); for a stop, which waits in the main loop. */
  void set_pace (size_t count);
  /* Messages larger than this (topic and payload) are refused, as the broker's maximum packet size
   * makes libmosquitto refuse them. */
  void refuse_larger_than (size_t bytes) { max_bytes_ = bytes; }
  /* Handles every note waiting for the main context. */
  void settle ();

  const FakeBroker &broker () const { return broker_; }
  const std::vector<FakePublish> &published () const { return published_; }
  size_t held () const { return held_.size (); }
  bool stopped () const { return stopped_; }
  /* The stop had the broker publish the will: the goodbye may not have reached it. */
  bool stopped_with_will () const { return stopped_with_will_; }
  int connections () const { return connection_; }

  /* mqtt_link.h's functions, as the fake answers them. */
  FakeLink (MqttLinkFunc func, gpointer user_data);
  ~FakeLink ();
  MqttPublish publish (const char *topic, const std::string *payload, bool retain, int *mid,
                       std::string *reason);
  void take_acks (std::vector<int> &mids);
  gboolean wake_after (guint count);
  int ask_retained (const std::string &filter);
  void listen (const std::string &topic) { listened_.insert (topic); }
  void stop (bool with_will)
  {
    stopped_ = true;
    stopped_with_will_ = with_will;
  }
  void release ();
  std::string state_;

private:
  void post (MqttLinkMessage message);
  static gboolean dispatch (gpointer data);
  static gboolean pace_tick (gpointer data);
  void check_wake ();

  MqttLinkFunc func_;
  gpointer user_data_;
  GMainContext *context_;
  bool up_ = false;
  bool stopped_ = false;
  bool stopped_with_will_ = false;
  bool freed_ = false;
  int connection_ = 0;
  int heard_ = 0; /* the CONNECTED messages handed to func: as the link, nothing is taken before */
  int next_mid_ = 0;
  int next_scan_ = 0;
  size_t max_bytes_ = SIZE_MAX;
  guint wake_count_ = 0;
  bool wake_armed_ = false;
  guint pace_source_ = 0;
  size_t pace_ = 0;
  FakeBroker broker_;
  std::vector<FakePublish> published_;
  std::deque<FakePublish> held_;
  std::vector<int> acks_;
  std::deque<MqttLinkMessage> notes_;
  guint dispatch_source_ = 0;
  std::set<std::string> listened_;
};
