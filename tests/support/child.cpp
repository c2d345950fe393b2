/* Child processes with piped standard streams. */
#include "child.h"

#include "timeouts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

// Starts a program with pipes for its standard streams and follows it until its wait status is
// known. The constructor prepares all strings and pointers before the fork, so that the new
// process only rearranges descriptors and calls execve; the parent then gives the read ends to
// LineStream objects. wait_exit alone reaps the child and fills status_, which signal and the
// destructor consult before they touch pid_. Its waits go through LineStream::pump, so a child
// that writes much while it is waited for does not block on a full pipe.
extern char **environ;

namespace test_support {

namespace {

/* The test's environment, without what would point the child elsewhere, and with criticals made
 * fatal so that a critical shows up as a crash. */
std::vector<std::string> child_environment (const std::vector<std::string> &extra)
{
  // Each prefix ends in "=", so that only the exact variable goes: G_DEBUG=x is dropped,
  // G_DEBUGGER=x stays.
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

// The pointers lead into the strings themselves, which must stay alive and unchanged until execve.
// The null at the end is how execve knows where the list stops.
std::vector<char *> pointers_to (std::vector<std::string> &strings)
{
  std::vector<char *> pointers;
  for (std::string &text : strings)
    pointers.push_back (text.data ());
  pointers.push_back (nullptr);
  return pointers;
}

// Reads errno, so it has to follow the failed call directly.
[[noreturn]] void fail_setup (const std::string &what)
{
  throw std::runtime_error (what + ": " + g_strerror (errno));
}

} // namespace

Child::Child (const std::vector<std::string> &argv, const std::vector<std::string> &environment)
    : Child (argv, ChildOptions{environment})
{
}

Child::Child (const std::vector<std::string> &argv, const ChildOptions &options)
{
  std::vector<std::string> arguments = argv;
  if (arguments.empty ())
    throw std::runtime_error ("a child needs a program");
  // execve does not search PATH, so a bare name is resolved here.
  if (arguments[0].find ('/') == std::string::npos) {
    g_autofree char *path = g_find_program_in_path (arguments[0].c_str ());
    if (path == nullptr)
      throw std::runtime_error (arguments[0] + " is not in PATH");
    arguments[0] = path;
  }
  // The copies that dup2 makes lose O_CLOEXEC, so the program keeps those and none of the
  // originals. Otherwise it would hold the write end of its own input and never see that input
  // end.
  int input[2], output[2], errors[2];
  if (pipe2 (input, O_CLOEXEC) != 0 || pipe2 (output, O_CLOEXEC) != 0 || pipe2 (errors, O_CLOEXEC) != 0)
    fail_setup ("pipe2");
  // Built before the fork because allocating memory is not async-signal-safe.
  std::vector<std::string> environment_strings = child_environment (options.environment);
  std::vector<char *> arg_pointers = pointers_to (arguments);
  std::vector<char *> env_pointers = pointers_to (environment_strings);
  const int closed_fd = options.closed_fd;
  const int output_fd = options.output_fd;
  pid_t parent = getpid ();

  pid_ = fork ();
  if (pid_ < 0)
    fail_setup ("fork");
  if (pid_ == 0) {
    /* Only async-signal-safe calls from here: the test may run threads. */
    (void) prctl (PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // shows that.
    if (getppid () != parent)
      _exit (127);
    (void) dup2 (input[0], STDIN_FILENO);
    (void) dup2 (output_fd >= 0 ? output_fd : output[1], STDOUT_FILENO);
    (void) dup2 (errors[1], STDERR_FILENO);
    // After the dup2 calls, which would open the descriptor again.
    if (closed_fd >= 0)
      (void) close (closed_fd);
    execve (arg_pointers[0], arg_pointers.data (), env_pointers.data ());
    // Reached only when execve failed: the test sees exit code 127, not an exception. _exit skips
    // the exit handlers and stdio buffers copied from the test.
    _exit (127);
  }
  // While the parent held a write end of an output pipe, reading it would never come to its end.
  close (input[0]);
  close (output[1]);
  close (errors[1]);
  stdin_ = input[1];
  g_autofree char *name = g_path_get_basename (arguments[0].c_str ());
  // out_ stays null in the first two cases, so callers ask has_out () before out ().
  if (closed_fd == STDOUT_FILENO || output_fd >= 0)
    close (output[0]);
  else if (!options.read_output)
    unread_output_ = output[0];
  else
    out_ = std::make_unique<LineStream> (output[0], std::string (name) + " stdout");
  if (closed_fd == STDERR_FILENO)
    close (errors[0]);
  else
    err_ = std::make_unique<LineStream> (errors[0], std::string (name) + " stderr");
  pidfd_ = static_cast<int> (syscall (SYS_pidfd_open, pid_, 0));
}

// The child is ended while out_ and err_ still exist, so that the wait can drain them; they close
// their own descriptors after this body.
Child::~Child ()
{
  if (!status_.has_value ())
    (void) terminate ();
  close_input ();
  if (pidfd_ >= 0)
    close (pidfd_);
  if (unread_output_ >= 0)
    close (unread_output_);
}

// write may take only part of the text, hence the loop. After close_input the descriptor is -1 and
// this throws.
void Child::send (const std::string &line)
{
  std::string text = line + "\n";
  size_t done = 0;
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

// An ended child keeps its pid until waitpid collects it; after that the number may belong to
// another process.
void Child::signal (int signo)
{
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
    /* The pidfd turns readable when the child ends; keep draining its pipes meanwhile. Without
     * one (valgrind knows no pidfd_open) the child is looked at every few milliseconds. */
    const auto until =
        pidfd_ >= 0 ? deadline : std::min (deadline, Clock::now () + std::chrono::milliseconds (5));
    if (!LineStream::pump (until, pidfd_)) {
      // pump also returns false when the 5 ms slice is over or nothing is left to poll, so only
      // the clock decides about giving up.
      if (Clock::now () >= deadline)
        return std::nullopt;
      if (pidfd_ < 0)
        g_usleep (1000); /* nothing left to poll: pump returned at once */
    }
  }
  return status_;
}

// May take two watchdog periods. The status of a killed child is still stored, so a later
// wait_exit returns it at once.
std::optional<int> Child::terminate ()
{
  signal (SIGTERM);
  auto status = wait_exit (deadline_in ());
  if (!status.has_value ()) {
    (void) kill (pid_, SIGKILL);
    (void) wait_exit (deadline_in ());
    return std::nullopt;
  }
  return status;
}

// A child that calls exit (3) gives 3, one ended by SIGKILL gives -1.
int exit_code_of (int status) { return WIFEXITED (status) ? WEXITSTATUS (status) : -1; }

Outcome run_to_end (const std::vector<std::string> &argv, const ChildOptions &options)
{
  Child child (argv, options);
  child.close_input ();
  // One deadline covers both streams and the exit. A child still running then yields -1 with the
  // text read so far, and the destructor ends it.
  const auto deadline = Clock::now () + std::chrono::milliseconds (scaled_ms (kWaitMs));
  for (LineStream *stream :
       {child.has_out () ? &child.out () : nullptr, child.has_err () ? &child.err () : nullptr})
    if (stream != nullptr)
      (void) stream->read_to_end (deadline);
  auto status = child.wait_exit (deadline);
  return {status.has_value () ? exit_code_of (*status) : -1, child.has_out () ? child.out ().text () : "",
          child.has_err () ? child.err ().text () : ""};
}

} // namespace test_support
