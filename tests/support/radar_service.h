/* The radar service that the tests, the soak driver and the benchmarks play: the core of
 * tools/radar_service_core.h on a connection of its own to a bus, served on a thread of its own (so
 * that a synchronous read from the test's thread is answered), and programmable: the reasons it
 * serves, how its status read is answered (one of the core's reply modes) and when (at once, late,
 * never, or with the service leaving the bus). */
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radar_service_core.h"

namespace test_support {

using radar_service::Reason;
using radar_service::Reply;

/* When the status read is answered. */
enum class Answer {
  kAtOnce,       /* as the reply mode says */
  kLate,         /* the same, but only after late_ms */
  kNever,        /* no answer while the service lives */
  kLeaveInstead, /* the service leaves the bus (closes its connection) without answering */
  kLeaveAfter,   /* answers, then releases the name before the reader can do anything else */
};

class RadarService {
public:
  /* On the bus at address, owning nothing until own(); answers soundly at once. A connection that
   * cannot be made is a critical. */
  explicit RadarService (const std::string &address,
                         std::vector<Reason> reasons = radar_service::default_reasons ());
  ~RadarService ();
  RadarService (const RadarService &) = delete;
  RadarService &operator= (const RadarService &) = delete;

  /* How the next status reads are answered. */
  void set_reply (Reply reply, Answer answer = Answer::kAtOnce, int late_ms = 0);
  /* The state served for the reason of that code (nothing when there is none). */
  void set_state (gint32 code, bool state);
  /* Calls hook on the service's thread at each status read: once the answer is on its way when it
   * is answered at once, so that what the service spends building it is not the caller's; before
   * the answer otherwise. */
  void on_read (std::function<void ()> hook);

  /* RequestName and ReleaseName; false, after a critical, unless the bus gave or took the name. */
  bool own ();
  bool release ();
  /* Emits "RadarFailure"; unless told otherwise, waits until the bus has routed it. */
  bool emit (gint32 code, const char *name, bool state, bool wait_routed = true);

  /* Status reads received so far. */
  int reads () const;
  /* What a sound read answers now: the "a{sv}" status, a new reference. */
  GVariant *status () const;
  GDBusConnection *connection () const { return connection_; }

private:
  /* Stops serving and drops what the thread left pending (a late or held answer): after it,
   * nothing is answered. */
  void stop ();
  static void on_method_call (GDBusConnection *, const char *, const char *, const char *, const char *method,
                              GVariant *, GDBusMethodInvocation *invocation, gpointer user_data);
  void answer_late (GDBusMethodInvocation *invocation, const char *method, int late_ms);

  GDBusConnection *connection_;
  GMainContext *context_;
  GMainLoop *loop_;
  guint registration_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_; /* what follows, shared with the serving thread */
  std::vector<Reason> reasons_;
  Reply reply_ = Reply::kNormal;
  Answer answer_ = Answer::kAtOnce;
  int late_ms_ = 0;
  int reads_ = 0;
  std::function<void ()> read_hook_;
  GDBusMethodInvocation *held_ = nullptr; /* a read left unanswered on purpose */
};

} // namespace test_support
