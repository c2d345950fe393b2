/* A child's output pipe, split into lines. */
#include "line_stream.h"

#include "timeouts.h"

#include <glib-unix.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace test_support {

namespace {

// Reads pipes without blocking and cuts what arrives into lines. Each stream is in this list from
// its constructor to its destructor; pump polls the list, the main context calls on_readable for
// the same descriptors, and both end in drain. drain hands finished lines to take and sets closed_
// at the end of the pipe, which next and read_to_end check between pumps. Nothing here is locked,
// so the streams have to be used from one thread.
std::vector<LineStream *> &open_streams ()
{
  static std::vector<LineStream *> streams;
  return streams;
}

int milliseconds_until (Clock::time_point deadline)
{
  // Never below 0, since poll takes a negative timeout as no limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
  return static_cast<int> (std::max<std::chrono::milliseconds::rep> (left.count (), 0));
}

} // namespace

std::chrono::milliseconds watchdog () { return std::chrono::milliseconds (scaled_ms (5000)); }

LineStream::LineStream (int fd, std::string name) : fd_ (fd), name_ (std::move (name))
{
  (void) fcntl (fd_, F_SETFL, fcntl (fd_, F_GETFL) | O_NONBLOCK);
  open_streams ().push_back (this);
  source_ = g_unix_fd_add (fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

LineStream::~LineStream ()
{
  auto &streams = open_streams ();
  streams.erase (std::remove (streams.begin (), streams.end (), this), streams.end ());
  // Before the close, so that the main context does not poll a closed or reused descriptor.
  if (source_ != 0)
    g_source_remove (source_);
  close (fd_);
}

gboolean LineStream::on_readable (int, GIOCondition, gpointer data)
{
  LineStream *self = static_cast<LineStream *> (data);
  self->drain ();
  if (!self->closed_)
    return G_SOURCE_CONTINUE;
  // G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the destructor from removing
  // it again.
  self->source_ = 0;
  return G_SOURCE_REMOVE;
}

void LineStream::take (std::string line)
{
  if (handler_) {
    handler_ (line);
    return;
  }
  recent_.push_back (line);
  lines_.push_back (std::move (line));
}

void LineStream::drain ()
{
  char buffer[65536];
  for (;;) {
    ssize_t count = read (fd_, buffer, sizeof buffer);
    if (count > 0) {
      partial_.append (buffer, static_cast<size_t> (count));
      if (!handler_)
        text_.append (buffer, static_cast<size_t> (count));
      continue;
    }
    if (count < 0 && errno == EINTR)
      continue;
    // EAGAIN means empty for now; a count of 0 or another error ends the stream.
    if (count == 0 || errno != EAGAIN)
      closed_ = true;
    break;
  }
  const gint64 now = g_get_real_time ();
  size_t start = 0;
  // With "ab\ncd" in partial_, "ab" goes to take, start becomes 3, and "cd" stays for the next
  // read.
  for (size_t end; (end = partial_.find ('\n', start)) != std::string::npos; start = end + 1) {
    if (!handler_)
      arrivals_.push_back (now);
    take (partial_.substr (start, end - start));
  }
  partial_.erase (0, start);
  // At the end of the stream a rest without a newline counts as a line.
  if (closed_ && !partial_.empty ()) {
    if (!handler_)
      arrivals_.push_back (now);
    take (std::move (partial_));
    partial_.clear ();
  }
  // For the same "ab\ncd" this is 5 - 2 = 3, the length of "ab\n".
  if (!handler_)
    whole_ = text_.size () - partial_.size ();
}

bool LineStream::pump (Clock::time_point deadline, int extra_fd)
{
  std::vector<pollfd> fds;
  std::vector<LineStream *> polled;
  for (LineStream *stream : open_streams ())
    if (!stream->closed_) {
      fds.push_back ({stream->fd_, POLLIN, 0});
      polled.push_back (stream);
    }
  if (extra_fd >= 0)
    fds.push_back ({extra_fd, POLLIN, 0});
  // Returns at once, even long before the deadline, so a caller that loops must look at the clock
  // itself.
  if (fds.empty ())
    return false;
  int ready;
  do
    ready = poll (fds.data (), fds.size (), milliseconds_until (deadline));
  while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return false;
  // Any event counts, because a closed pipe may report only POLLHUP and drain must run to notice
  // the end. extra_fd is only waited for; reading it is the caller's part.
  for (size_t i = 0; i < polled.size (); i++)
    if (fds[i].revents != 0)
      polled[i]->drain ();
  return true;
}

// Lines already read are handed out first, even after the deadline or the end of the stream.
std::optional<std::string> LineStream::next (Clock::time_point deadline)
{
  while (lines_.empty () && !closed_)
    if (!pump (deadline))
      return std::nullopt;
  if (lines_.empty ())
    return std::nullopt;
  std::string line = std::move (lines_.front ());
  lines_.pop_front ();
  return line;
}

// The lines it skips are gone for next and pending, but stay in lines ().
std::optional<std::string> LineStream::find (const std::string &text, Clock::time_point deadline)
{
  while (auto line = next (deadline))
    if (line->find (text) != std::string::npos)
      return line;
  return std::nullopt;
}

bool LineStream::read_to_end (Clock::time_point deadline)
{
  while (!closed_)
    if (!pump (deadline))
      return false;
  return true;
}

std::vector<std::string> LineStream::pending () const { return {lines_.begin (), lines_.end ()}; }

bool LineStream::has_line (const std::string &line) const
{
  return std::find (recent_.begin (), recent_.end (), line) != recent_.end ();
}

std::string LineStream::transcript () const
{
  std::string text = name_ + ":\n";
  /* The lines as split: a last one without its newline only once the stream has ended. */
  const size_t whole = whole_;
  size_t start = 0;
  for (size_t end; start < whole && (end = text_.find ('\n', start)) != std::string::npos && end < whole;
       start = end + 1)
    text += "  " + text_.substr (start, end - start) + "\n";
  if (start < whole)
    text += "  " + text_.substr (start, whole - start) + "\n";
  return text;
}

std::vector<std::pair<gint64, std::string>> LineStream::timed_lines () const
{
  std::vector<std::pair<gint64, std::string>> lines;
  size_t start = 0;
  for (gint64 arrival : arrivals_) {
    // A last line without its newline makes find return npos, which min cuts to whole_; the loop
    // then stops.
    size_t end = std::min (text_.find ('\n', start), whole_);
    lines.emplace_back (arrival, text_.substr (start, end - start));
    if (end >= whole_)
      break;
    start = end + 1;
  }
  return lines;
}

} // namespace test_support
