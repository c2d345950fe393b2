/* End-to-end harness: processes and pipes. */
#include "harness.h"

#include "timeouts.h"

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Runs child processes with pipes on their standard streams and reads their output so that none
// blocks another. Each LineStream is in one process-wide list while it lives, and pump polls that
// whole list, so a wait for one line or for one child's exit also fills the queues of the other
// streams. Child forks, keeps the write end of stdin and a pidfd, and stores the wait status once
// the child is reaped; the bus and the simulator fixture are built on it. The list and the queues
// have no lock, so creating, waiting on and destroying streams belongs on one thread.
extern char **environ;

namespace e2e {

namespace {

// Holds plain pointers it does not own: the constructor of a stream enters it and the destructor
// takes it out.
std::vector<LineStream *> &open_streams ()
{
  static std::vector<LineStream *> streams;
  return streams;
}

// Never negative, since poll would take that as no time limit. Fractions are cut off: with 2.7 ms
// left it gives 2, so a poll can time out just before the deadline.
int milliseconds_until (Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
  return static_cast<int> (std::max<std::chrono::milliseconds::rep> (left.count (), 0));
}

/* The children's environment: ours, without what would point them elsewhere, and with criticals
 * made fatal so that a critical shows up as a crash. */
std::vector<std::string> child_environment (const std::vector<std::string> &extra)
{
  // The "=" ends the match at the full name: "G_DEBUG=x" is dropped, "G_DEBUG_X=y" would stay.
  static const char *const dropped[] = {
      "CORVANE_RADAR_CHANNEL=", "G_DEBUG=", "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS="};
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; entry++) {
    bool keep = std::none_of (std::begin (dropped), std::end (dropped),
                              [entry] (const char *prefix) { return g_str_has_prefix (*entry, prefix); });
    if (keep)
      environment.emplace_back (*entry);
  }
  environment.emplace_back ("G_DEBUG=fatal-criticals");
  environment.insert (environment.end (), extra.begin (), extra.end ());
  return environment;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// while they are used. The null at the end is what execve stops at.
std::vector<char *> pointers_to (std::vector<std::string> &strings)
{
  std::vector<char *> pointers;
  for (std::string &text : strings)
    pointers.push_back (text.data ());
  pointers.push_back (nullptr);
  return pointers;
}

// Reads errno, so call it directly after the call that failed.
[[noreturn]] void fail_setup (const std::string &what)
{
  throw std::runtime_error (what + ": " + g_strerror (errno));
}

} // namespace

std::chrono::milliseconds watchdog () { return std::chrono::milliseconds (test_support::scaled_ms (5000)); }

LineStream::LineStream (int fd, std::string name) : fd_ (fd), name_ (std::move (name))
{
  (void) fcntl (fd_, F_SETFL, fcntl (fd_, F_GETFL) | O_NONBLOCK);
  // From here the stream owns the descriptor, which is non-blocking because drain reads until
  // nothing is left.
  open_streams ().push_back (this);
}

LineStream::~LineStream ()
{
  auto &streams = open_streams ();
  // Out of the list before the close, so that pump cannot poll a descriptor number that is closed
  // or already reused.
  streams.erase (std::remove (streams.begin (), streams.end (), this), streams.end ());
  close (fd_);
}

void LineStream::drain ()
{
  char buffer[4096];
  for (;;) {
    ssize_t count = read (fd_, buffer, sizeof buffer);
    if (count > 0) {
      partial_.append (buffer, static_cast<size_t> (count));
      continue;
    }
    if (count < 0 && errno == EINTR)
      continue;
    // errno counts only for a negative result; 0 is the end of the pipe. Any error but EAGAIN ends
    // the stream too, so that waiters stop.
    if (count == 0 || errno != EAGAIN)
      closed_ = true;
    break;
  }
  size_t end;
  // A line may span reads: "ab" and then "c\nde" give the line "abc" and leave "de" for later.
  // Empty lines are kept.
  while ((end = partial_.find ('\n')) != std::string::npos) {
    std::string line = partial_.substr (0, end);
    partial_.erase (0, end + 1);
    seen_.push_back (line);
    lines_.push_back (std::move (line));
  }
  // A last line without a newline is handed out only once the stream has ended.
  if (closed_ && !partial_.empty ()) {
    seen_.push_back (partial_);
    lines_.push_back (std::move (partial_));
    partial_.clear ();
  }
}

// One round of polling; callers loop on their own condition. With nothing to poll it returns false
// at once, before the deadline.
bool LineStream::pump (Clock::time_point deadline, int extra_fd)
{
  std::vector<pollfd> fds;
  std::vector<LineStream *> polled;
  // Ended streams stay out, as poll would report their hang-up immediately each time and the wait
  // would spin.
  for (LineStream *stream : open_streams ())
    if (!stream->closed_) {
      fds.push_back ({stream->fd_, POLLIN, 0});
      polled.push_back (stream);
    }
  if (extra_fd >= 0)
    fds.push_back ({extra_fd, POLLIN, 0});
  if (fds.empty ())
    return false;
  int ready;
  do
    ready = poll (fds.data (), fds.size (), milliseconds_until (deadline));
  while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return false;
  // Any event counts, not just POLLIN: a hang-up must reach drain to mark the stream closed.
  // extra_fd comes last, so the indexes of fds and polled agree, and it is not read here.
  for (size_t i = 0; i < polled.size (); i++)
    if (fds[i].revents != 0)
      polled[i]->drain ();
  return true;
}

std::optional<std::string> LineStream::next (Clock::time_point deadline)
{
  // Queued lines are still given after the end of the stream or a past deadline.
  while (lines_.empty () && !closed_)
    if (!pump (deadline))
      return std::nullopt;
  if (lines_.empty ())
    return std::nullopt;
  std::string line = std::move (lines_.front ());
  lines_.pop_front ();
  return line;
}

std::optional<std::string> LineStream::find (const std::string &text, Clock::time_point deadline)
{
  // One deadline covers all the lines together. Those skipped are gone for next but stay in the
  // transcript.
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

std::string LineStream::transcript () const
{
  std::string text = name_ + ":\n";
  for (const std::string &line : seen_)
    text += "  " + line + "\n";
  return text;
}

Child::Child (const std::vector<std::string> &argv, const std::vector<std::string> &environment_extra)
{
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // the end of the stream. The copies dup2 makes for this child do not carry the flag.
  int input[2], output[2], errors[2];
  if (pipe2 (input, O_CLOEXEC) != 0 || pipe2 (output, O_CLOEXEC) != 0 || pipe2 (errors, O_CLOEXEC) != 0)
    fail_setup ("pipe2");
  // Built before the fork, because allocating memory is not allowed in the child.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = child_environment (environment_extra);
  std::vector<char *> arg_pointers = pointers_to (arguments);
  std::vector<char *> env_pointers = pointers_to (environment);
  pid_t parent = getpid ();

  pid_ = fork ();
  if (pid_ < 0)
    fail_setup ("fork");
  if (pid_ == 0) {
    /* Only async-signal-safe calls from here: the test may run threads. */
    (void) prctl (PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; the changed parent pid
    // shows it.
    if (getppid () != parent)
      _exit (127);
    (void) dup2 (input[0], STDIN_FILENO);
    (void) dup2 (output[1], STDOUT_FILENO);
    (void) dup2 (errors[1], STDERR_FILENO);
    // Takes a path, with no search of PATH. It returns only on failure, which the parent sees as
    // exit status 127.
    execve (arg_pointers[0], arg_pointers.data (), env_pointers.data ());
    _exit (127);
  }
  // While the parent held the write ends of the outputs, its own reads would never see their end.
  close (input[0]);
  close (output[1]);
  close (errors[1]);
  stdin_ = input[1];
  g_autofree char *name = g_path_get_basename (argv[0].c_str ());
  out_ = std::make_unique<LineStream> (output[0], std::string (name) + " stdout");
  err_ = std::make_unique<LineStream> (errors[0], std::string (name) + " stderr");
  pidfd_ = static_cast<int> (syscall (SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0)
    fail_setup ("pidfd_open");
}

Child::~Child ()
{
  // Done while both streams still exist, so that the child's last output is drained as it stops.
  if (!status_.has_value ())
    (void) terminate ();
  close_input ();
  if (pidfd_ >= 0)
    close (pidfd_);
}

void Child::send (const std::string &line)
{
  std::string text = line + "\n";
  size_t done = 0;
  // A write may take only part of the text, so the rest follows in further rounds.
  while (done < text.size ()) {
    ssize_t count = write (stdin_, text.data () + done, text.size () - done);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      throw std::runtime_error ("cannot write to the child: " + std::string (g_strerror (errno)));
    done += static_cast<size_t> (count);
  }
}

void Child::close_input ()
{
  if (stdin_ >= 0)
    close (stdin_);
  stdin_ = -1;
}

void Child::signal (int signo)
{
  // Once reaped, the pid may belong to another process.
  if (!status_.has_value ())
    (void) kill (pid_, signo);
}

std::optional<int> Child::wait_exit (Clock::time_point deadline)
{
  while (!status_.has_value ()) {
    int status = 0;
    pid_t done = waitpid (pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    /* The pidfd turns readable when the child ends; keep draining its pipes meanwhile. */
    if (!LineStream::pump (deadline, pidfd_) && Clock::now () >= deadline)
      return std::nullopt;
  }
  return status_;
}

std::optional<int> Child::terminate ()
{
  signal (SIGTERM);
  auto status = wait_exit (deadline_in ());
  if (!status.has_value ()) {
    (void) kill (pid_, SIGKILL);
    (void) wait_exit (deadline_in ());
    // The forced end is stored in status_ by the second wait, yet reported as nothing, which tells
    // it from a child that obeyed SIGTERM.
    return std::nullopt;
  }
  return status;
}

PrivateBus::PrivateBus ()
{
  /* Its socket in the temporary folder (TMPDIR), not where the configuration file says. */
  daemon_ = std::make_unique<Child> (std::vector<std::string>{
      E2E_DBUS_DAEMON, "--config-file=" E2E_BUS_CONFIG,
      std::string ("--address=unix:tmpdir=") + g_get_tmp_dir (), "--nofork", "--print-address"});
  // --print-address makes the address the first line on standard output, and --nofork keeps the
  // daemon the very process that Child signals.
  auto address = daemon_->out ().next (deadline_in ());
  if (!address.has_value () || address->empty ())
    throw std::runtime_error ("the private dbus-daemon gave no address\n" + daemon_->err ().transcript ());
  address_ = *address;
}

void RunnerWithSimulator::start_sim (const std::string &reasons)
{
  std::vector<std::string> argv{radar_sim_path (), "--bus", bus_->address ()};
  if (!reasons.empty ())
    argv.insert (argv.end (), {"--reasons", reasons});
  sim_ = std::make_unique<Child> (argv);
  // Waits for the name, so that what starts next finds the service. A failed ASSERT leaves only
  // this function; the calling test goes on.
  ASSERT_TRUE (sim_->out ().find ("owned com.brov.Radar1", deadline_in ())) << sim_->err ().transcript ();
}

void RunnerWithSimulator::sim (const std::vector<std::string> &commands)
{
  // Returns once the commands are in the pipe, not once they are carried out; a test waits for
  // their effect itself.
  for (const std::string &command : commands)
    sim_->send (command);
}

std::string RunnerWithSimulator::children_transcripts (bool with_output) const
{
  std::string text;
  // Either child may not be started yet. Only what pump has already read is shown.
  for (Child *child : {runner_.get (), sim_.get ()})
    if (child != nullptr)
      text += (with_output ? child->out ().transcript () : std::string ()) + child->err ().transcript ();
  return text;
}

} // namespace e2e
