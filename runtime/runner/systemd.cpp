/* sd_notify for readiness, status and the watchdog; GLib's journal writer for log records. */
#include "systemd.h"

#include <systemd/sd-daemon.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

/* The status is looked at once a second, the watchdog fed twice per period. */
constexpr guint kStatusIntervalMs = 1000;

} // namespace

ServiceNotifier::ServiceNotifier (std::function<std::string ()> status)
    : status_ (std::move (status)), active_ (g_getenv ("NOTIFY_SOCKET") != nullptr)
{
  uint64_t usec = 0;
  if (active_ && sd_watchdog_enabled (0, &usec) > 0)
    watchdog_usec_ = usec;
}

ServiceNotifier::~ServiceNotifier ()
{
  if (timer_ != 0)
    g_source_remove (timer_);
}

void ServiceNotifier::ready ()
{
  if (!active_)
    return;
  sent_ = status_ ();
  (void) sd_notifyf (0, "READY=1\nSTATUS=%s", sent_.c_str ());
  guint interval = kStatusIntervalMs;
  if (watchdog_usec_ != 0)
    interval = std::max<guint> (1, std::min<guint64> (interval, watchdog_usec_ / 2000));
  if (watchdog_usec_ != 0)
    (void) sd_notify (0, "WATCHDOG=1");
  timer_ = g_timeout_add (interval, on_tick, this);
}

void ServiceNotifier::reloading ()
{
  if (active_)
    (void) sd_notify (0, "RELOADING=1");
}

void ServiceNotifier::reloaded ()
{
  if (!active_)
    return;
  sent_ = status_ ();
  (void) sd_notifyf (0, "READY=1\nSTATUS=%s", sent_.c_str ());
}

void ServiceNotifier::stopping ()
{
  if (!active_)
    return;
  if (timer_ != 0)
    g_source_remove (std::exchange (timer_, 0));
  (void) sd_notify (0, "STOPPING=1\nSTATUS=withdrawing the events and stopping");
}

void ServiceNotifier::send_status ()
{
  std::string status = status_ ();
  if (status == sent_)
    return;
  sent_ = std::move (status);
  (void) sd_notifyf (0, "STATUS=%s", sent_.c_str ());
}

gboolean ServiceNotifier::on_tick (gpointer data)
{
  ServiceNotifier *self = static_cast<ServiceNotifier *> (data);
  if (self->watchdog_usec_ != 0)
    (void) sd_notify (0, "WATCHDOG=1");
  self->send_status ();
  return G_SOURCE_CONTINUE;
}

/* systemd names the stream it connected to stdout and stderr in JOURNAL_STREAM ("device:inode");
 * GLib's own test looks at the socket's peer instead. Either says the journal. */
bool journal_is_stderr ()
{
  const char *stream = g_getenv ("JOURNAL_STREAM");
  struct stat st;
  unsigned long long device = 0, inode = 0;
  if (stream != nullptr && sscanf (stream, "%llu:%llu", &device, &inode) == 2 &&
      fstat (STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode)
    return true;
  return g_log_writer_is_journald (STDERR_FILENO);
}

bool write_to_journal (GLogLevelFlags level, const GLogField *fields, gsize n_fields, const GLogField *extra,
                       gsize n_extra)
{
  std::vector<GLogField> all (fields, fields + n_fields);
  all.insert (all.end (), extra, extra + n_extra);
  return g_log_writer_journald (level, all.data (), all.size (), nullptr) == G_LOG_WRITER_HANDLED;
}
