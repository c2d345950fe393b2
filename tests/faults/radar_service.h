/* A radar service on the test bus whose answer to the property read is programmable: on time, late,
 * never, of a wrong type, as an error, or followed or preceded by the service leaving the bus. */
#pragma once

#include <gio/gio.h>

#include <mutex>

#include "bus_fixture.h"

/* How Get ("com.brov.Radar1", "FailureStatus") is answered. */
enum class GetMode {
  kNormal,            /* "(v)" of the status */
  kLate,              /* the same, but only after late_ms */
  kNever,             /* no answer while the service lives */
  kNotVariant,        /* the body is "(s)" */
  kNotDictionary,     /* "(v)" of an "as" */
  kBadEntry,          /* the status with an entry "Garbled" of type "(is)" in front */
  kError,             /* the D-Bus error org.freedesktop.DBus.Error.Failed "radar busy" */
  kVanishAfterAnswer, /* answers, then releases the name before the host can subscribe */
  kDisconnectInstead, /* leaves the bus without answering */
};

/* On the test bus; owns nothing until own(); answers on a thread of its own so that the host's synchronous read
 * from the test thread is served. Interference=0 and Saturation=3, both off. */
class RadarService {
public:
  RadarService (GetMode mode, int late_ms = 0);
  ~RadarService ();
  RadarService (const RadarService &) = delete;
  RadarService &operator= (const RadarService &) = delete;

  void own () { object_.own (); }
  /* Emits RadarFailure from the owning connection and waits until the bus has routed it. */
  void emit (int code, const char *name, bool state) { object_.emit (code, name, state); }
  int gets () const; /* property reads received so far */

private:
  static void on_method_call (GDBusConnection *, const char *, const char *, const char *, const char *method,
                              GVariant *parameters, GDBusMethodInvocation *invocation, gpointer user_data);
  void answer (GDBusMethodInvocation *invocation);
  void send_raw_reply (GDBusMethodInvocation *invocation, GVariant *body);

  GetMode mode_;
  int late_ms_;
  RadarObject object_;
  mutable std::mutex mutex_;
  int gets_ = 0;
  GDBusMethodInvocation *held_ = nullptr; /* a read left unanswered on purpose */
};
