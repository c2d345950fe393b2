/* corvane-host under systemd: readiness, status lines and the watchdog through sd_notify's protocol, and log
 * records with structured fields for the journal. Outside systemd all of it does nothing. */
#pragma once

#include <glib.h>

#include <functional>
#include <string>

class ServiceNotifier {
public:
  /* status gives the current STATUS= line; it is sent whenever it changes. */
  explicit ServiceNotifier (std::function<std::string ()> status);
  ~ServiceNotifier ();
  ServiceNotifier (const ServiceNotifier &) = delete;
  ServiceNotifier &operator= (const ServiceNotifier &) = delete;

  /* Starts the watchdog and status timer on the thread-default main context: the watchdog is fed
   * only while that loop runs, so that a stalled loop is seen. */
  void ready ();
  void reloading ();
  void reloaded ();
  void stopping ();

private:
  static gboolean on_tick (gpointer data);
  void send_status ();

  std::function<std::string ()> status_;
  std::string sent_;
  bool active_;
  guint64 watchdog_usec_ = 0;
  guint timer_ = 0;
};

/* Whether stderr is connected to the journal (the runner was started by systemd). */
bool journal_is_stderr ();

/* Writes a record to the journal with the extra fields (such as the plugin) beside GLib's; FALSE
 * when the journal did not take it. */
bool write_to_journal (GLogLevelFlags level, const GLogField *fields, gsize n_fields, const GLogField *extra,
                       gsize n_extra);
