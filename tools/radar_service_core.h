/* The radar service's core, shared by radar-sim and by the service that the tests, the soak driver
 * and the benchmarks play (tests/support/radar_service.h): the reasons it serves, the ways it can
 * answer the status read, well or badly, and its side of the bus. Nothing here knows about tests. */
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "radar_bus.h"

namespace radar_service {

/* One failure reason of the "FailureStatus" dictionary: NAME -> (CODE, STATE). */
struct Reason {
  std::string name;
  gint32 code;
  bool state;
};

/* Interference=0, Blockage=1, Temperature=2, Saturation=3, all off: what radar-sim serves unless
 * told otherwise. */
const std::vector<Reason> &default_reasons ();

/* How the service answers Properties.Get ("com.brov.Radar1", "FailureStatus"). */
enum class Reply {
  kNormal,        /* "(v)" of the status */
  kNotVariant,    /* the body is "(s)" */
  kNotDictionary, /* "(v)" of an "as" */
  kBadEntry,      /* the status with an entry "Garbled" of type "(is)" in front */
  kNegative,      /* the status with an entry "Negative" of code -1 in front */
  kHuge,          /* the status with an entry "Huge" of code G_MAXINT32 in front */
  kEmpty,         /* "(v)" of an empty dictionary */
  kError,         /* the D-Bus error kUnavailableError */
};

/* The reply modes by the names radar-sim's "reply" command takes: normal, not-v, not-dict,
 * bad-entry, negative, huge, empty, error. False for any other name. */
bool reply_from_name (const char *name, Reply *reply);

inline constexpr char kUnavailableError[] = "com.brov.Radar1.Error.Unavailable";
inline constexpr char kUnavailableMessage[] = "Failure status unavailable";

/* The "a{sv}" dictionary of reasons as reply serves it (the odd entry of the bad-entry, negative
 * and huge modes first; nothing for empty); a floating reference. */
GVariant *failure_status (const std::vector<Reason> &reasons, Reply reply = Reply::kNormal);

/* Answers a Properties call that GDBus passed on to the object's method_call (GDBus itself
 * answers calls of unknown interfaces or properties, and Set of the read-only property): Get as
 * reply says, GetAll with the sound status. Takes the invocation. */
void answer_properties_call (GDBusMethodInvocation *invocation, const char *method,
                             const std::vector<Reason> &reasons, Reply reply);

/* Registers the radar object on connection with method_call as its only handler, so that every
 * property read reaches it; 0 and *error when it cannot. */
guint register_object (GDBusConnection *connection, GDBusInterfaceMethodCallFunc method_call,
                       gpointer user_data, GError **error);

/* ---- the bus ---- */

/* "system", "session" or a D-Bus address: a connection that does not end the program when the bus
 * goes; NULL and *error when the bus cannot be reached. */
GDBusConnection *connect (const char *bus, GError **error);

/* A round trip to the bus: everything the connection sent before has been routed once it returns. */
gboolean round_trip (GDBusConnection *connection, GError **error);

/* RequestName (without queueing) and ReleaseName of the service's name; the bus's answer
 * (kPrimaryOwner, kAlreadyOwner, ... / kReleased, ...), 0 and *error when the call fails. */
inline constexpr guint32 kPrimaryOwner = 1;
inline constexpr guint32 kAlreadyOwner = 4;
inline constexpr guint32 kReleased = 1;
guint32 request_name (GDBusConnection *connection, GError **error);
guint32 release_name (GDBusConnection *connection, GError **error);

/* The "RadarFailure" signal, broadcast from connection as the service sends it. */
gboolean emit_failure (GDBusConnection *connection, gint32 code, const char *name, bool state,
                       GError **error);

} // namespace radar_service
