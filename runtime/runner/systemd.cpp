/* sd_notify's protocol for readiness, status and the watchdog; GLib's journal writer for log
 * records. */
#include "systemd.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

/* The status is looked at once a second, the watchdog fed twice per period. */
constexpr guint kStatusIntervalMs = 1000;

/* The service manager's protocol, written here rather than taken from libsystemd, which with what
 * it pulls in would weigh more in memory than the rest of the runner: each message one datagram to
 * the socket that NOTIFY_SOCKET names, a path or, after '@', an abstract name; the kernel tells the
 * receiver who sent it. */
void notify (const std::string &message)
{
  const char *name = g_getenv ("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@'))
    return;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const size_t length = strlen (name);
  if (length >= sizeof address.sun_path)
    return;
  memcpy (address.sun_path, name, length);
  /* An abstract name has no terminating NUL: its length is all there is of it. */
  socklen_t size = static_cast<socklen_t> (offsetof (struct sockaddr_un, sun_path) + length);
  if (name[0] == '@')
    address.sun_path[0] = '\0';
  else
    size++;
  int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  (void) sendto (fd, message.data (), message.size (), MSG_NOSIGNAL,
                 reinterpret_cast<struct sockaddr *> (&address), size);
  close (fd);
}

/* The watchdog's period (WATCHDOG_USEC), when it is meant for this process (WATCHDOG_PID, if given);
 * 0: none. */
guint64 watchdog_period ()
{
  const char *period = g_getenv ("WATCHDOG_USEC");
  const char *pid = g_getenv ("WATCHDOG_PID");
  guint64 usec = 0, owner = 0;
  if (period == nullptr || !g_ascii_string_to_unsigned (period, 10, 1, G_MAXUINT64, &usec, nullptr))
    return 0;
  if (pid != nullptr && (!g_ascii_string_to_unsigned (pid, 10, 1, G_MAXUINT32, &owner, nullptr) ||
                         owner != static_cast<guint64> (getpid ())))
    return 0;
  return usec;
}

} // namespace

ServiceNotifier::ServiceNotifier (std::function<std::string ()> status)
    : status_ (std::move (status)), active_ (g_getenv ("NOTIFY_SOCKET") != nullptr)
{
  if (active_)
    watchdog_usec_ = watchdog_period ();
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
  notify ("READY=1\nSTATUS=" + sent_);
  guint interval = kStatusIntervalMs;
  if (watchdog_usec_ != 0)
    interval = std::max<guint> (1, std::min<guint64> (interval, watchdog_usec_ / 2000));
  if (watchdog_usec_ != 0)
    notify ("WATCHDOG=1");
  timer_ = g_timeout_add (interval, on_tick, this);
}

void ServiceNotifier::reloading ()
{
  if (active_)
    notify ("RELOADING=1");
}

void ServiceNotifier::reloaded ()
{
  if (!active_)
    return;
  sent_ = status_ ();
  notify ("READY=1\nSTATUS=" + sent_);
}

void ServiceNotifier::stopping ()
{
  if (!active_)
    return;
  if (timer_ != 0)
    g_source_remove (std::exchange (timer_, 0));
  notify ("STOPPING=1\nSTATUS=withdrawing the events and stopping");
}

void ServiceNotifier::send_status ()
{
  std::string status = status_ ();
  if (status == sent_)
    return;
  sent_ = std::move (status);
  notify ("STATUS=" + sent_);
}

gboolean ServiceNotifier::on_tick (gpointer data)
{
  ServiceNotifier *self = static_cast<ServiceNotifier *> (data);
  if (self->watchdog_usec_ != 0)
    notify ("WATCHDOG=1");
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
