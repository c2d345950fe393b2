/* What the runtime's tests share: the private test bus, waiting with a watchdog, and a fake radar
 * service that answers on its own thread. */
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

/* The private bus that main() starts before any test. */
const char *test_bus_address ();

/* A new connection of its own to the test bus (not the shared session connection). */
GDBusConnection *test_bus_connect ();

/* Iterates the default main context until done() holds; false when the watchdog fired first. */
bool run_until (const std::function<bool ()> &done, int timeout_ms = 8000);

/* A round trip to the bus: everything this connection sent before has been routed. */
void bus_barrier (GDBusConnection *connection);

/* Routes what was sent to connection so far and dispatches it on the default main context. */
void drain (GDBusConnection *connection);

/* The radar service's object on a connection of its own to the test bus, served on a thread of its
 * own, so that a synchronous call from the test thread does not wait for itself. */
class RadarObject {
public:
  RadarObject ();
  ~RadarObject ();
  RadarObject (const RadarObject &) = delete;
  RadarObject &operator= (const RadarObject &) = delete;

  /* Registers "/com/brov/Radar1" with vtable and starts serving it. */
  void serve (const GDBusInterfaceVTable *vtable, gpointer user_data);
  /* Stops serving and drops what the thread left pending: after it, nothing calls user_data. */
  void stop ();

  void own ();
  void release ();
  /* Emits RadarFailure and waits until the bus has routed it. */
  void emit (int code, const char *name, bool state);
  GDBusConnection *connection () const { return connection_; }
  GMainContext *context () const { return context_; }

private:
  GDBusConnection *connection_;
  GMainContext *context_;
  GMainLoop *loop_;
  guint registration_ = 0;
  std::thread thread_;
};

/* "com.brov.Radar1" at "/com/brov/Radar1": the property "FailureStatus" and the signal
 * "RadarFailure". */
class FakeRadar {
public:
  FakeRadar ();
  ~FakeRadar ();
  FakeRadar (const FakeRadar &) = delete;
  FakeRadar &operator= (const FakeRadar &) = delete;

  void own () { object_.own (); }
  void release () { object_.release (); }
  void emit (int code, const char *name, bool state) { object_.emit (code, name, state); }
  const char *unique_name () const;
  GVariant *status () const; /* "a{sv}", new reference */

private:
  static GVariant *get_property (GDBusConnection *, const char *, const char *, const char *, const char *,
                                 GError **, gpointer user_data);

  RadarObject object_;
  mutable std::mutex mutex_;
  GVariant *status_;
};
