/* The link's own state, shared by its files: which thread owns each field, and under which lock. */
#pragma once

#include "link_limits.h"
#include "mqtt_link.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

/* What was said of a broker since the last connection. */
struct MqttLinkSaid {
  std::set<std::string> reasons; /* every reason an attempt failed for */
  bool lost = false;             /* that the connection to it was lost, and nothing since */
};

struct _MqttLink {
  /* Set by mqtt_link_new before the thread starts, read by both sides, never written again. */
  MqttConfig config; /* for each new client object */
  bool will = false; /* the connection has one */
  std::string will_topic;
  std::string will_payload;
  std::vector<MqttBroker> brokers;
  std::vector<std::string> names; /* of the brokers, for log lines */
  int qos = 0;
  guint window = 0;
  MqttLinkFunc func = nullptr;
  gpointer user_data = nullptr;
  GMainContext *context = nullptr;
  int poke = -1; /* an eventfd: the main context's word to the thread (something to send, the stop) */
  GThread *thread = nullptr;

  /* The client object, new for every attempt but the first: libmosquitto would otherwise carry
   * across connections what it held (and send it again at the next CONNACK, past that broker's
   * limits) and the last broker's limits (which it overwrites only when a CONNACK names them).
   * The thread replaces it under client_lock, and uses it without; the main context's calls take
   * client_lock. libmosquitto locks its own state. */
  std::mutex client_lock;
  struct mosquitto *mosq = nullptr;

  /* Shared, under lock. A std::mutex, so that ThreadSanitizer sees what it orders. */
  std::mutex lock;
  std::condition_variable wake; /* the stop, and the thread's end */
  GQueue *inbox = nullptr;      /* MqttLinkMessage *, for the main context */
  guint inbox_source = 0;
  std::vector<int> acks;  /* not taken yet */
  size_t wake_at = 0;     /* an ACKED message is due once this many wait; 0: none */
  std::string listened;   /* the topic of mqtt_link_listen */
  std::string last_error; /* libmosquitto's last error line (TLS details) */
  bool stopping = false;
  bool thread_done = false;

  /* Shared without a lock. */
  std::atomic<guint64> published{0};     /* messages libmosquitto took (written by the main context) */
  std::atomic<guint64> acked{0};         /* of them, acknowledged (written by the thread) */
  std::atomic<int> answers_due{0};       /* subscriptions and unsubscriptions not answered yet (both) */
  std::atomic<bool> waiting_acks{false}; /* the main context asked for a word on acknowledgements */
  /* What the broker of this connection takes, written by the thread at its CONNACK before
   * CONNECTED is posted, read by the main context as it publishes. */
  std::atomic<bool> v5{true};                  /* the connection speaks MQTT 5 */
  std::atomic<guint32> receive_maximum{0};     /* 0: no limit (MQTT 3.1.1) */
  std::atomic<guint32> maximum_packet_size{0}; /* 0: no limit */
  /* The number of the accepted connection that the client object serves now, 0 while none: written
   * by the thread at its CONNACK (after the limits), at its loss and at the swap. The main context
   * hands libmosquitto nothing unless it is the one whose CONNECTED it took last: what a new object
   * took before its CONNACK would be checked against the last broker's limits, and libmosquitto
   * would send it after that CONNACK past the new ones. */
  std::atomic<guint64> serving{0};

  /* The thread's only. */
  std::vector<int> turn_acks; /* of this turn of the loop */
  gint64 last_io_us = 0;      /* when the socket was last written or read (accepted connections) */
  bool accepted = false;      /* the broker accepted this connection */
  bool refused = false;       /* the broker refused it (and that was said) */
  bool downgrade = false;     /* it refused MQTT 5 */
  size_t current = 0;         /* the broker of this attempt */
  bool attempted = false;     /* the client object was used for an attempt */
  guint64 connections = 0;    /* accepted so far */
  /* By broker: MQTT 5, whose acknowledgements say whether the broker took a message, until the
   * broker refuses it for 3.1.1. */
  std::vector<int> protocols;

  /* The main context's only. */
  guint64 sent_mark = 0;                    /* published as of the last word to send */
  guint64 heard = 0;                        /* the CONNECTED messages taken */
  std::map<std::string, MqttLinkSaid> said; /* by broker name, since the last connection */
  bool said_refusal = false;                /* that the broker refused a message, on this connection */
  std::string state;
};

/* ---- link_inbox.cpp: what the thread hands to the main context, and the lines of the state ---- */

/* Queues message for the main context. Under lock. */
void link_post_locked (MqttLink *link, MqttLinkMessage *message);
void link_post (MqttLink *link, MqttLinkNote note, int mid, std::string text, bool transport = false,
                std::string broker = "", std::string payload = std::string (), bool retained = false);
/* The main context is no longer told of what waits in the inbox. Under lock. */
void link_detach_inbox_locked (MqttLink *link);

/* ---- link_callbacks.cpp: what libmosquitto calls on the thread ---- */

void link_set_callbacks (struct mosquitto *mosq);
/* Has libmosquitto's error lines kept, for a failed connection's reason (TLS details). */
void link_watch_log (MqttLink *link);

/* ---- link_connect.cpp: one connection, from the attempt to its loss ---- */

/* DOWNGRADED: the broker speaks MQTT 3.1.1 only; tried again at once in it. */
enum class LinkOutcome { LOST, FAILED, DOWNGRADED, STOPPED };
LinkOutcome link_attempt (MqttLink *link, size_t index);
/* Wakes the thread: something to send, or the stop. */
void link_poke (MqttLink *link);
bool link_is_stopping (MqttLink *link);
/* libmosquitto's texts, some of them sentences, as a part of one of our lines. */
std::string link_clause (const char *text);

/* ---- link_backoff.cpp: the wait before the next attempt ---- */

/* Tries the brokers in turn with full-jitter back-off between rounds, until the stop. */
void link_run_attempts (MqttLink *link);

/* ---- link_client.cpp: the client object, its will, account and TLS ---- */

/* A client object with the link's settings; NULL with error set when libmosquitto refuses one. */
struct mosquitto *link_client_new (MqttLink *link, GError **error);

/* ---- link_acks.cpp: the acknowledgements handed over ---- */

/* The acknowledgements of this turn of the loop, in one go. */
void link_hand_over_acks (MqttLink *link);
/* Whether the thread may read acknowledgements late, one wake for many. */
bool link_acks_may_wait (MqttLink *link);
/* How many messages libmosquitto sends unacknowledged on this connection. */
guint32 link_window (MqttLink *link);
