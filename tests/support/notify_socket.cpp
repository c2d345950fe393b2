/* The tests' service manager socket. */
#include "notify_socket.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <algorithm>

namespace test_support {

// Binds a non-blocking datagram socket and ties it to the default main context, so messages_ grows
// only while that context is iterated; received and count search what has been collected so far.
// The source holds a bare pointer to this object, which is why it is not copyable and must detach
// before it goes.
NotifySocket::NotifySocket (const std::string &path, bool abstract)
    : path_ (abstract ? "@" + path : path), abstract_ (abstract)
{
  g_autoptr (GError) error = nullptr;
  socket_ = g_socket_new (G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  g_autoptr (GSocketAddress) address =
      abstract ? g_unix_socket_address_new_with_type (path.c_str (), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT)
               : g_unix_socket_address_new (path.c_str ());
  if (socket_ == nullptr || !g_socket_bind (socket_, address, FALSE, &error)) {
    g_critical ("notify socket: %s", error->message);
    return;
  }
  g_socket_set_blocking (socket_, FALSE);
  source_ = g_socket_create_source (socket_, G_IO_IN, nullptr);
  g_source_set_callback (source_, G_SOURCE_FUNC (on_readable), this, nullptr);
  g_source_attach (source_, nullptr);
}

NotifySocket::~NotifySocket ()
{
  // Null when the constructor returned early. Otherwise destroying the source takes it out of the
  // context, so on_readable cannot run on a dead object; the unref then drops the creator's
  // reference.
  if (source_ != nullptr) {
    g_source_destroy (source_);
    g_source_unref (source_);
  }
  g_clear_object (&socket_);
  if (!abstract_)
    (void) g_unlink (path_.c_str ());
}

bool NotifySocket::received (const std::string &message) const
{
  return std::find (messages_.begin (), messages_.end (), message) != messages_.end ();
}

size_t NotifySocket::count (const std::string &message) const
{
  return std::count (messages_.begin (), messages_.end (), message);
}

gboolean NotifySocket::on_readable (GSocket *socket, GIOCondition, gpointer data)
{
  char buffer[4096];
  // One receive takes one datagram, so each becomes one entry; an error or an empty datagram adds
  // nothing and the source stays attached.
  gssize n = g_socket_receive (socket, buffer, sizeof buffer, nullptr, nullptr);
  if (n > 0)
    static_cast<NotifySocket *> (data)->messages_.emplace_back (buffer, n);
  return G_SOURCE_CONTINUE;
}

} // namespace test_support
