/* The hand-off of routed signals from GDBus's reader thread to the main context, in one bounded queue. */
#pragma once

#include <gio/gio.h>

#pragma GCC visibility push(hidden)

struct SignalInbox;

/* On the main context, once per signal taken for key, in the order the bus sent them. The body is
 * the inbox's: borrow it for the call. */
typedef void (*SignalInboxDeliverFunc) (gpointer key, GVariant *body, gpointer user_data);
/* On the main context, once the queue has emptied after dropped signals were dropped past the limit. */
typedef void (*SignalInboxFellBehindFunc) (guint64 dropped, gpointer user_data);

/* Takes the signals of every route off connection's reader thread and delivers them on context, at
 * most limit waiting (0 for 16384). The connection must outlive the inbox's close. */
SignalInbox *signal_inbox_new (GDBusConnection *connection, GMainContext *context, guint limit,
                               SignalInboxDeliverFunc deliver, SignalInboxFellBehindFunc fell_behind,
                               gpointer user_data);

/* Signals of member on interface_name at path from sender (a unique name) go to key from now on. */
void signal_inbox_route (SignalInbox *inbox, gpointer key, const char *sender, const char *path,
                         const char *interface_name, const char *member);

/* The key's routes and whatever it still has waiting: none of that is delivered. */
void signal_inbox_unroute (SignalInbox *inbox, gpointer key);

/* Nothing is delivered after this; the filter lets go of the inbox when GDBus is done with it. */
void signal_inbox_close (SignalInbox *inbox);

#pragma GCC visibility pop
