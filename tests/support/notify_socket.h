/* The service manager's end of sd_notify: a datagram socket of the test's own (NOTIFY_SOCKET for a
 * child) that collects every message, read by the default main context (run_until); at a path, or
 * with abstract under that name in the abstract namespace (path () is then "@name"). */
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace test_support {

class NotifySocket {
public:
  /* A socket that cannot be made is a critical. */
  explicit NotifySocket (const std::string &path, bool abstract = false);
  ~NotifySocket ();
  NotifySocket (const NotifySocket &) = delete;
  NotifySocket &operator= (const NotifySocket &) = delete;

  const std::string &path () const { return path_; }
  bool received (const std::string &message) const;
  size_t count (const std::string &message) const;
  const std::vector<std::string> &messages () const { return messages_; }

private:
  static gboolean on_readable (GSocket *socket, GIOCondition, gpointer data);

  std::string path_;
  bool abstract_;
  GSocket *socket_ = nullptr;
  GSource *source_ = nullptr;
  std::vector<std::string> messages_;
};

} // namespace test_support
