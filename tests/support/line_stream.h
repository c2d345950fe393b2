/* The lines of one of a child's output pipes, read whenever the test waits: by poll in pump () and
 * the waits below, and by the default main context (run_until), where each open stream is a source.
 * Waiting on any stream drains every open one, so that no child blocks on a full pipe while the
 * test waits for another. */
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using Clock = std::chrono::steady_clock;

/* How long one expected line may take before the test fails instead of hanging (scaled, see
 * timeouts.h). */
std::chrono::milliseconds watchdog ();

inline Clock::time_point deadline_in () { return Clock::now () + watchdog (); }

class LineStream {
public:
  /* Takes fd (made non-blocking; closed with the object); name heads the transcript. */
  LineStream (int fd, std::string name);
  ~LineStream ();
  LineStream (const LineStream &) = delete;
  LineStream &operator= (const LineStream &) = delete;

  /* The next line, or nothing when the deadline or the end of the stream comes first. */
  std::optional<std::string> next (Clock::time_point deadline);
  /* Skips up to the first line that contains text and returns it, or nothing. */
  std::optional<std::string> find (const std::string &text, Clock::time_point deadline);
  /* Reads everything up to the end of the stream; false when the deadline comes first. */
  bool read_to_end (Clock::time_point deadline);
  /* Lines read but not yet taken by next or find. */
  std::vector<std::string> pending () const;

  /* Every line read since the last forget (), taken or not. */
  const std::vector<std::string> &lines () const { return recent_; }
  bool has_line (const std::string &line) const;
  void forget () { recent_.clear (); }
  /* Whether the writer has closed the pipe and everything is read. */
  bool at_end () const { return closed_; }

  /* Everything read so far, as it came. */
  const std::string &text () const { return text_; }
  /* Every line read so far, for failure messages. */
  std::string transcript () const;
  /* Every whole line read so far with the wall-clock time (g_get_real_time) at which the test read
   * it: within one wait of when it was written. */
  std::vector<std::pair<gint64, std::string>> timed_lines () const;
  const std::string &name () const { return name_; }

  /* From now on each line goes to handler and is kept nowhere (a stream of records too long to
   * keep). */
  void on_line (std::function<void (const std::string &)> handler) { handler_ = std::move (handler); }

  /* Waits until some open stream (or extra_fd) has input, and reads it. False at the deadline. */
  static bool pump (Clock::time_point deadline, int extra_fd = -1);

private:
  void drain ();
  void take (std::string line);
  static gboolean on_readable (int fd, GIOCondition condition, gpointer data);

  int fd_;
  std::string name_;
  guint source_ = 0;
  std::string partial_;
  std::string text_;
  size_t whole_ = 0; /* the part of text_ that ends with a whole line */
  std::deque<std::string> lines_;
  std::vector<std::string> recent_;
  std::vector<gint64> arrivals_; /* of each whole line of text_ */
  std::function<void (const std::string &)> handler_;
  bool closed_ = false;
};

} // namespace test_support
