/* corvane-host run as a program: its option and start-up errors with their exit codes, and a live
 * run of the test plugin on the private bus from ready to SIGTERM. */
#include "bus.h"
#include "corvane_version.h"
#include "private_bus.h"
#include "radar_service.h"
#include "records.h"
#include "scratch_dir.h"
#include "timeouts.h"

#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace test_support;

namespace {

// What a finished run left behind. exit_code is -1 when the runner could not be started or was
// ended by a signal, which no expected code (0, 1 or 2) can match by accident.
struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

// Copies the test's own environment without CORVANE_RADAR_CHANNEL, so that a value set on the
// machine cannot decide a case, and then adds env, which may set that variable again. The caller
// owns the array and frees it with g_strfreev, here through g_auto (GStrv).
gchar **child_environment (const std::vector<std::pair<std::string, std::string>> &env)
{
  // Both g_environ calls take over the array they are given and may return another, so from here
  // on just the returned pointer may be used.
  gchar **envp = g_environ_unsetenv (g_get_environ (), "CORVANE_RADAR_CHANNEL");
  for (const auto &[name, value] : env)
    envp = g_environ_setenv (envp, name.c_str (), value.c_str (), TRUE);
  return envp;
}

// Runs the runner to its end and collects its exit code and both streams. It blocks with no time
// limit and does not run the main context, so it suits runs that end by themselves, such as option
// errors and --help; a run that needs signals or bus traffic goes through RunnerLive.
Outcome run_host (const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env = {})
{
  // The pointers lead into args, which outlives the call. The const is cast away to fit the char
  // ** that g_spawn_sync asks for.
  std::vector<char *> argv = {const_cast<char *> (CORVANE_HOST_PATH)};
  for (const std::string &arg : args)
    argv.push_back (const_cast<char *> (arg.c_str ()));
  argv.push_back (nullptr);
  g_auto (GStrv) envp = child_environment (env);
  g_autofree char *out = nullptr;
  g_autofree char *err = nullptr;
  int status = 0;
  g_autoptr (GError) error = nullptr;

  if (!g_spawn_sync (nullptr, argv.data (), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                     &error)) {
    ADD_FAILURE () << "cannot run corvane-host: " << error->message;
    return {-1, "", ""};
  }
  // status is a wait status, not an exit code: on Linux an exit with 2 arrives as 512, which
  // WEXITSTATUS turns back into 2.
  return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, out, err};
}

// One start that must fail. exit_code is 2 for a bad option, argument or environment value and 1
// for a plugin, bus or output that cannot be used; says is a part of the line expected on stderr,
// and what labels the case when it fails.
struct BadStart {
  const char *what;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;
  const char *says;
};

TEST (RunnerStart, FailsWithOneLineAndTheUsualExitCode)
{
  const std::string bus = test_bus_address ();
  // The plugin cases differ in how far loading gets: no file, a file that is no library (this
  // source, so __FILE__ has to resolve from the working directory), a library without
  // plugin_create, one without plugin_destroy, and one that fails to initialise. Each has its own
  // text, so a check left out shows up as a wrong message even where the exit code stays 1.
  const BadStart cases[] = {
      {"unknown option", {"--bogus"}, {}, 2, "Unknown option"},
      {"unknown format", {"--format", "xml"}, {}, 2, "xml"},
      {"radar channel not a number", {"--radar-channel", "two"}, {}, 2, "--radar-channel"},
      {"radar channel 0", {"--radar-channel", "0"}, {}, 2, "--radar-channel"},
      {"call timeout 0", {"--call-timeout", "0"}, {}, 2, "--call-timeout"},
      {"call timeout not a number", {"--call-timeout", "5s"}, {}, 2, "--call-timeout"},
      {"radar channel from a bad environment",
       {},
       {{"CORVANE_RADAR_CHANNEL", "x1"}},
       2,
       "CORVANE_RADAR_CHANNEL"},
      {"bus neither system, session nor address", {"--bus", "elsewhere"}, {}, 2, "--bus"},
      {"stray argument", {"extra"}, {}, 2, "extra"},
      {"missing plugin file", {"--plugin", "/nonexistent/libnothing.so"}, {}, 1, "no plugin file"},
      {"library that is no plugin",
       {"--plugin", NOT_A_PLUGIN_PATH},
       {},
       1,
       "is not a plugin: no plugin_create"},
      {"plugin without plugin_destroy",
       {"--plugin", NO_DESTROY_FIXTURE_PLUGIN_PATH},
       {},
       1,
       "is not a plugin: no plugin_destroy"},
      {"file that is no library", {"--plugin", __FILE__}, {}, 1, "cannot load plugin"},
      {"plugin whose initialisation fails",
       {"--plugin", FAILING_FIXTURE_PLUGIN_PATH, "--bus", bus},
       {},
       1,
       "failed to initialise"},
      {"unreachable bus",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--bus", "unix:path=/nonexistent/bus"},
       {},
       1,
       "cannot connect"},
      {"unwritable output",
       {"--plugin", FIXTURE_PLUGIN_PATH, "--output", "/nonexistent/dir/events"},
       {},
       1,
       "cannot open"},
  };
  for (const BadStart &c : cases) {
    SCOPED_TRACE (c.what);
    Outcome outcome = run_host (c.args, c.env);
    EXPECT_EQ (outcome.exit_code, c.exit_code);
    EXPECT_TRUE (outcome.out.empty ()) << outcome.out;
    // rfind from position 0 can match at index 0 alone, which makes it a starts-with test that
    // does not search the rest of the text.
    EXPECT_EQ (outcome.err.rfind ("corvane-host: ", 0), 0u) << outcome.err;
    // Together with the prefix at index 0, a single newline means a single line: a library's
    // warning or a usage text beside the error would raise the count.
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
    EXPECT_NE (outcome.err.find (c.says), std::string::npos) << outcome.err;
  }
}

// Reads the whole file anew at each call, so a test can poll it while the runner writes. A file
// that cannot be read gives no lines, the same as an empty one. Empty pieces are left out:
// "a\nb\n" splits into a, b and an empty rest, and gives two lines.
std::vector<std::string> file_lines (const std::string &path)
{
  g_autofree char *text = nullptr;
  std::vector<std::string> lines;
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return lines;
  g_auto (GStrv) split = g_strsplit (text, "\n", -1);
  for (char **line = split; *line != nullptr; line++)
    if (**line != '\0')
      lines.emplace_back (*line);
  return lines;
}

struct BadFile {
  const char *what;
  const char *text;
  const char *says; /* after "FILE:" */
};

TEST (RunnerConfig, BadFileIsOneLineNamingTheFileLineAndKey)
{
  const BadFile cases[] = {
      {"unknown value", "[bus]\naddress=system\n\n[output]\nformat=xml\n",
       ":5: [output] format: unknown format xml (json or text)"},
      {"unknown key", "# comment\n[output]\nformt=text\n", ":3: [output] formt: unknown key"},
      {"the first of two bad values", "[output]\nformat = xml \n[bus]\naddress=elsewhere\n",
       ":2: [output] format: unknown format xml (json or text)"},
      {"unknown group", "[outptu]\nformat=text\n", ":1: [outptu]: unknown group"},
      {"not a key=value line", "[plugin]\npath /usr/lib/x.so\n", ":2: \"path /usr/lib/x.so\" is neither"},
      {"key before any group", "format=text\n", ":1: format: a key before the first group"},
      {"key set twice", "[output]\nformat=text\nfile=/tmp/x\nformat=json\n",
       ":4: [output] format: set again (first on line 2)"},
      {"bad bus", "[bus]\naddress=elsewhere\n", ":2: [bus] address: elsewhere is neither"},
      {"bad radar channel", "[plugin]\nradar-channel=0\n", ":2: [plugin] radar-channel: "},
      {"unfinished group header", "[plugin\n", ":1: a group header must end with ]"},
      {"an escape that cannot be read", "[output]\nformat=json\\x\n", ":2: [output] format: "},
      {"a newline written as an escape", "[output]\nformat=a\\nWARNING: b\n",
       ":2: [output] format: unknown format a\\nWARNING: b (json or text)"},
      {"terminal controls", "[output]\nformat=\x1b[2J\xc2\x9b\x7f\n",
       ":2: [output] format: unknown format \\x1b[2J\\u009b\\x7f (json or text)"},
  };
  ScratchDir dir;
  for (const BadFile &c : cases) {
    SCOPED_TRACE (c.what);
    const std::string path = dir.write ("bad.conf", c.text);
    Outcome outcome = run_host ({"--config", path});
    EXPECT_EQ (outcome.exit_code, 2);
    EXPECT_TRUE (outcome.out.empty ()) << outcome.out;
    // Another starts-with test: path and line number must match exactly, while the text after says
    // is left open, as in the radar channel case, which stops before the reason.
    EXPECT_EQ (outcome.err.rfind ("corvane-host: " + path + c.says, 0), 0u) << outcome.err;
    EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1) << outcome.err;
  }
  // A file named with --config has to exist: a missing one ends the run with 2 instead of letting
  // it go on with defaults.
  Outcome missing = run_host ({"--config", dir.file ("none.conf")});
  EXPECT_EQ (missing.exit_code, 2);
  EXPECT_NE (missing.err.find (dir.file ("none.conf")), std::string::npos) << missing.err;
}

TEST (RunnerStart, VersionIsTheProjectVersion)
{
  Outcome outcome = run_host ({"--version"});
  EXPECT_EQ (outcome.exit_code, 0);
  // The literals and CORVANE_VERSION form one string, so extra text or a missing newline fails as
  // well.
  EXPECT_EQ (outcome.out, "corvane-host " CORVANE_VERSION "\n");
}

TEST (RunnerStart, HelpListsTheOptionsAndExitsZero)
{
  Outcome outcome = run_host ({"--help"});
  EXPECT_EQ (outcome.exit_code, 0);
  for (const char *option : {"--plugin", "--bus", "--radar-channel", "--format", "--output"})
    EXPECT_NE (outcome.out.find (option), std::string::npos) << option;
}

/* Collects a stream's lines as they arrive, on the default main context. */
class LineReader {
public:
  // The first read starts here, but its callback runs only while the default main context does, as
  // during run_until. Lines therefore do not appear between two plain statements of a test.
  explicit LineReader (GInputStream *stream)
      : input_ (g_data_input_stream_new (stream)), cancellable_ (g_cancellable_new ())
  {
    read_next ();
  }

  // The pending read has this object as its callback data, so the object must outlive it.
  // Cancelling makes that read finish without a line, which sets done_, and run_until gives the
  // callback the chance to run. After a normal end done_ is already set and there is nothing to
  // wait for.
  ~LineReader ()
  {
    g_cancellable_cancel (cancellable_);
    (void) run_until ([this] { return done_; });
    g_object_unref (input_);
    g_object_unref (cancellable_);
  }

  // A copy would release the same two GObjects a second time, and the pending callback would still
  // point at the first reader.
  LineReader (const LineReader &) = delete;
  LineReader &operator= (const LineReader &) = delete;

  const std::vector<std::string> &lines () const { return lines_; }

  // Compares whole lines: a part of a line does not count, which is what err_has_line_with is for.
  bool has_line (const std::string &line) const
  {
    return std::find (lines_.begin (), lines_.end (), line) != lines_.end ();
  }

  // True after the stream's end, and just as well after a read error or a cancelled read, since
  // on_line treats them alike.
  bool at_end () const { return done_; }
  // Forgets what has arrived so that a later wait cannot be met by an old line. Indexes into lines
  // () begin at 0 again.
  void clear () { lines_.clear (); }

private:
  // A GIO stream allows one pending operation at a time, so the next read is asked for from the
  // callback of the one before.
  void read_next ()
  {
    g_data_input_stream_read_line_async (input_, G_PRIORITY_DEFAULT, cancellable_, on_line, this);
  }

  static void on_line (GObject *source, GAsyncResult *result, gpointer data)
  {
    LineReader *self = static_cast<LineReader *> (data);
    g_autofree char *line =
        g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source), result, nullptr, nullptr);
    // An empty line is "" and is kept; null means that no more can be read. Returning without a
    // new read ends the chain, so no callback refers to this object any more.
    if (line == nullptr) {
      self->done_ = true;
      return;
    }
    self->lines_.emplace_back (line);
    self->read_next ();
  }

  GDataInputStream *input_;
  GCancellable *cancellable_;
  std::vector<std::string> lines_;
  bool done_ = false;
};

/* The service manager's end of sd_notify: a datagram socket that collects every message. */
class NotifySocket {
public:
  // Has to exist before the runner starts, because a datagram needs a bound socket at the path.
  // The path must fit a Unix socket address, 108 bytes on Linux. If binding fails, the failure is
  // recorded and source_ stays null, which the destructor allows for.
  explicit NotifySocket (const std::string &path) : path_ (path)
  {
    g_autoptr (GError) error = nullptr;
    socket_ = g_socket_new (G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
    g_autoptr (GSocketAddress) address = g_unix_socket_address_new (path.c_str ());
    if (socket_ == nullptr || !g_socket_bind (socket_, address, FALSE, &error)) {
      ADD_FAILURE () << "notify socket: " << error->message;
      return;
    }
    // A wake-up without a datagram then returns an error from the receive instead of blocking the
    // main loop, and the test with it.
    g_socket_set_blocking (socket_, FALSE);
    source_ = g_socket_create_source (socket_, G_IO_IN, nullptr);
    g_source_set_callback (source_, G_SOURCE_FUNC (on_readable), this, nullptr);
    // A null context is the default one, so messages are collected while run_until runs and wait
    // in the socket otherwise.
    g_source_attach (source_, nullptr);
  }
  ~NotifySocket ()
  {
    // The source carries a pointer to this object, so it goes first. Destroying it takes it off
    // the main context; the unref then gives back the reference held here.
    if (source_ != nullptr) {
      g_source_destroy (source_);
      g_source_unref (source_);
    }
    // Closing a bound Unix socket leaves its file behind, hence the unlink after it.
    g_clear_object (&socket_);
    (void) g_unlink (path_.c_str ());
  }
  NotifySocket (const NotifySocket &) = delete;
  NotifySocket &operator= (const NotifySocket &) = delete;

  const std::string &path () const { return path_; }
  // Matches a whole datagram, not one of its lines: "READY=1\nSTATUS=..." does not count as
  // "READY=1".
  bool received (const std::string &message) const
  {
    return std::find (messages_.begin (), messages_.end (), message) != messages_.end ();
  }
  size_t count (const std::string &message) const
  {
    return std::count (messages_.begin (), messages_.end (), message);
  }
  const std::vector<std::string> &messages () const { return messages_; }

private:
  // Takes one datagram per call, as each is one message. If more are waiting the socket stays
  // readable, and the source calls again.
  static gboolean on_readable (GSocket *socket, GIOCondition, gpointer data)
  {
    // The longest message kept whole: of a longer datagram, what does not fit is lost.
    char buffer[4096];
    gssize n = g_socket_receive (socket, buffer, sizeof buffer, nullptr, nullptr);
    if (n > 0)
      static_cast<NotifySocket *> (data)->messages_.emplace_back (buffer, n);
    return G_SOURCE_CONTINUE;
  }

  std::string path_;
  GSocket *socket_ = nullptr;
  GSource *source_ = nullptr;
  std::vector<std::string> messages_;
};

// Text for failure messages. The brackets show where a datagram begins and ends, which newlines
// inside the messages would otherwise hide.
std::string joined (const std::vector<std::string> &messages)
{
  std::string all;
  for (const std::string &m : messages)
    all += "[" + m + "] ";
  return all;
}

// The fixture for a runner that keeps running. A test first sets what start () reads (wrapper_,
// wait_for_ready_line_, plugin_path_, read_stdout_), then calls start (), lets radar_ own its
// name, waits for lines or records, sends a signal and ends with wait_for_exit (). Output is
// collected on the default main context, so each wait has to go through run_until.
class RunnerLive : public testing::Test {
protected:
  void TearDown () override
  {
    // The identifier is null once the process has ended. A runner is thus killed only when a test
    // stopped half way and left it running.
    if (host_ != nullptr && g_subprocess_get_identifier (host_) != nullptr) {
      g_subprocess_force_exit (host_);
      (void) g_subprocess_wait (host_, nullptr, nullptr);
    }
    // The readers go before host_, whose pipes they read; each ends its pending read in its
    // destructor.
    out_.reset ();
    err_.reset ();
    g_clear_object (&host_);
    if (unread_stdout_ >= 0)
      (void) close (unread_stdout_);
  }

  // Starts the runner with the wrapper's words first, then the fixture's --plugin and --bus, then
  // args. A null bus means the test bus. A failed ASSERT in here returns from start () alone, not
  // from the test that called it.
  void start (const std::vector<std::string> &args, const char *bus = nullptr,
              const std::vector<std::pair<std::string, std::string>> &env = {})
  {
    // Holds pointers into wrapper_ and args, both of which stay unchanged until the spawn.
    std::vector<const char *> argv;
    for (const std::string &word : wrapper_)
      argv.push_back (word.c_str ());
    for (const char *word :
         {CORVANE_HOST_PATH, "--plugin", plugin_path_, "--bus", bus != nullptr ? bus : test_bus_address ()})
      argv.push_back (word);
    for (const std::string &arg : args)
      argv.push_back (arg.c_str ());
    argv.push_back (nullptr);
    g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (static_cast<GSubprocessFlags> (
        (read_stdout_ ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0) | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    if (!read_stdout_) {
      int ends[2];
      // Close-on-exec keeps the read end out of the runner. If the runner inherited it, its own
      // output pipe would always have a reader.
      ASSERT_TRUE (g_unix_open_pipe (ends, FD_CLOEXEC, nullptr));
      unread_stdout_ = ends[0];
      // The launcher takes over the write end and closes it when it is freed at the end of start
      // (). After that the test holds the read end alone, which reaches its end once the runner
      // has gone.
      g_subprocess_launcher_take_stdout_fd (launcher, ends[1]);
    }
    // The launcher starts from the test's environment. The variable is removed before env is
    // applied, so a case can still set it.
    g_subprocess_launcher_unsetenv (launcher, "CORVANE_RADAR_CHANNEL");
    for (const auto &[name, value] : env)
      g_subprocess_launcher_setenv (launcher, name.c_str (), value.c_str (), TRUE);
    g_autoptr (GError) error = nullptr;
    host_ = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
    ASSERT_NE (host_, nullptr) << error->message;
    if (read_stdout_)
      out_ = std::make_unique<LineReader> (g_subprocess_get_stdout_pipe (host_));
    err_ = std::make_unique<LineReader> (g_subprocess_get_stderr_pipe (host_));
    // Switched off for a runner that cannot get that far, stuck on a FIFO without a reader, and
    // for one whose log goes to the journal instead of stderr.
    if (wait_for_ready_line_) {
      ASSERT_TRUE (run_until ([this] { return err_->has_line ("corvane-host: ready"); })) << "no ready line";
    }
  }

  /* Sends SIGTERM and waits for the exit: its code, and the time it took in *elapsed_ms. */
  int stop_and_time (gint64 *elapsed_ms)
  {
    // The monotonic clock counts microseconds and is not moved by changes of the wall clock;
    // divided by 1000, 1234567 gives 1234 ms. The time runs until the pipes have closed and the
    // process has been waited for.
    gint64 sent = g_get_monotonic_time ();
    send (SIGTERM);
    int code = wait_for_exit ();
    *elapsed_ms = (g_get_monotonic_time () - sent) / 1000;
    return code;
  }

  // Looks at the lines collected so far and does not wait, so it is used inside run_until or after
  // wait_for_exit ().
  bool err_has_line_with (const char *text) const
  {
    return std::any_of (err_->lines ().begin (), err_->lines ().end (),
                        [text] (const std::string &line) { return line.find (text) != std::string::npos; });
  }

  /* Waits until the runner has written a line to stderr that begins with prefix, and returns it. */
  std::string wait_for_err (const std::string &prefix)
  {
    // The loop does not stop at the first match, so of several lines with the prefix the latest is
    // returned. A line that is already there ends the wait at once: a test that expects a second
    // one has to clear err_ first.
    std::string found;
    EXPECT_TRUE (run_until ([&] {
      for (const std::string &line : err_->lines ())
        if (line.rfind (prefix, 0) == 0)
          found = line;
      return !found.empty ();
    })) << "no line "
        << prefix;
    return found;
  }

  void send (int signal_number) { g_subprocess_send_signal (host_, signal_number); }

  /* The runner's exit code once it has ended and closed its pipes. */
  int wait_for_exit ()
  {
    // Waits for the end of the pipes and not just of the process, so that the last lines are in
    // out_ and err_ when the test looks at them. out_ is null when standard output is not read or
    // the test has dropped it.
    if (!run_until ([this] { return (!out_ || out_->at_end ()) && err_->at_end (); })) {
      ADD_FAILURE () << "the runner did not end";
      return -1;
    }
    EXPECT_TRUE (g_subprocess_wait (host_, nullptr, nullptr));
    // A runner ended by a signal fails here; an exit status has a meaning only after a normal
    // exit.
    EXPECT_TRUE (g_subprocess_get_if_exited (host_));
    return g_subprocess_get_exit_status (host_);
  }

  /* The test plugin logs this once it is subscribed and a round trip later. */
  void wait_until_plugin_is_up ()
  {
    ASSERT_TRUE (run_until ([this] { return err_->has_line ("DEBUG: test plugin up with 4 reasons"); }))
        << "stderr: " << (err_->lines ().empty () ? "" : err_->lines ().back ());
  }

  // Gives nullopt for a record that has not arrived yet, so it can be polled with run_until.
  std::optional<Record> record (size_t index)
  {
    if (index >= out_->lines ().size ())
      return std::nullopt;
    return parse_record (out_->lines ()[index]);
  }

  /* A command that runs the runner: its words come first, the runner's argv after them. */
  std::vector<std::string> wrapper_;
  bool wait_for_ready_line_ = true;
  const char *plugin_path_ = FIXTURE_PLUGIN_PATH;
  bool read_stdout_ = true; /* else nobody reads it: unread_stdout_ is its read end */
  // -1 until start () makes the pipe; TearDown closes it.
  int unread_stdout_ = -1;
  GSubprocess *host_ = nullptr;
  // Null with read_stdout_ off, so a test that sets that must not look at out_.
  std::unique_ptr<LineReader> out_;
  std::unique_ptr<LineReader> err_;
  // Built with the fixture, before the runner starts, yet absent from the runner's view until the
  // test calls own ().
  RadarService radar_{test_bus_address ()};
};

TEST_F (RunnerLive, DeclaresUpdatesSnapshotsAndWithdrawsOnSigterm)
{
  start ({"--radar-channel", "3"});
  radar_.own ();
  wait_until_plugin_is_up ();
  ASSERT_EQ (out_->lines ().size (), 1u);
  auto declared = record (0);
  ASSERT_TRUE (declared.has_value ()) << out_->lines ()[0];
  EXPECT_EQ (declared->event, "declare");
  EXPECT_EQ (declared->topic, "tns1:Test");
  EXPECT_EQ (declared->value ("channel"), "3");
  EXPECT_EQ (declared->value ("count"), "4");
  EXPECT_EQ (declared->value ("state"), "false");

  radar_.emit (3, "Saturation", true);
  // Each step waits for its record before the next is caused. The update comes over the bus and
  // SIGUSR1 straight to the process, so without the wait the snapshot could be written first.
  ASSERT_TRUE (run_until ([this] { return out_->lines ().size () == 2; }));
  send (SIGUSR1);
  ASSERT_TRUE (run_until ([this] { return out_->lines ().size () == 3; }));
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);

  const char *expected[] = {"declare", "update", "snapshot", "withdraw"};
  ASSERT_EQ (out_->lines ().size (), 4u);
  for (size_t i = 0; i < 4; i++) {
    auto r = record (i);
    ASSERT_TRUE (r.has_value ()) << out_->lines ()[i];
    EXPECT_EQ (r->event, expected[i]);
    // The same id in all four records shows that they speak of one event, and that neither the
    // update nor the snapshot declared it anew.
    EXPECT_EQ (r->id, 1);
  }
  EXPECT_EQ (record (1)->value ("state"), "true");
  // The snapshot repeats the state as the update left it, not the false of the declaration.
  EXPECT_EQ (record (2)->value ("state"), "true");
  EXPECT_EQ (record (2)->value ("count"), "4");
}

TEST_F (RunnerLive, WithdrawsWhenTheServiceGoesAndStopsCleanlyOnSigint)
{
  ScratchDir dir;
  const std::string path = dir.file ("events.txt");
  start ({"--format", "text", "--output", path});
  radar_.own ();
  wait_until_plugin_is_up ();
  radar_.release ();
  ASSERT_TRUE (run_until ([this] { return err_->has_line ("DEBUG: test plugin down"); }));
  // The event is already withdrawn because the service went away, so the stop has nothing left to
  // withdraw: a second withdraw record would make the count below 4.
  send (SIGINT);
  EXPECT_EQ (wait_for_exit (), 0);

  g_autofree char *text = nullptr;
  ASSERT_TRUE (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  ASSERT_EQ (g_strv_length (lines), 3u) << text; /* two records and the empty rest */
  // channel=-1 is what the plugin publishes when neither the option nor the environment names a
  // channel.
  EXPECT_NE (strstr (lines[0], " declare Initialized #1 tns1:Test channel=-1 count=4 state=false"), nullptr)
      << lines[0];
  EXPECT_NE (strstr (lines[1], " withdraw Deleted #1 tns1:Test "), nullptr) << lines[1];
  EXPECT_TRUE (out_->lines ().empty ());
}

/* The file's settings are used where the command line gives none: its bus would fail, so the run
 * shows that --bus overrides it, and its output settings show that they are read. */
TEST_F (RunnerLive, ReloadMovesTheOutputKeepsTheEventsAndSurvivesABadFile)
{
  ScratchDir dir;
  const std::string first = dir.file ("first.txt");
  const std::string second = dir.file ("second.json");
  const std::string conf = dir.write (
      "host.conf", "[bus]\naddress=unix:path=/nonexistent/bus\n[output]\nformat=text\nfile=" + first + "\n");
  // start () adds --bus itself, and that is the option which beats the file's address.
  start ({"--config", conf});
  radar_.own ();
  wait_until_plugin_is_up ();
  ASSERT_EQ (file_lines (first).size (), 1u);
  EXPECT_NE (file_lines (first)[0].find (" declare Initialized #1 tns1:Test "), std::string::npos)
      << file_lines (first)[0];

  /* Rotation: the file moved away is followed by a new one that begins with the state. */
  const std::string rotated = dir.file ("first.txt.1");
  // A rename does not touch the open file, so up to the SIGHUP the runner's output is still the
  // renamed one. The reload has to open the old name again, which creates a new file.
  ASSERT_EQ (g_rename (first.c_str (), rotated.c_str ()), 0);
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"), "corvane-host: reloaded " + conf);
  // Read once, without polling: the snapshot has to be in the file before the runner logs that it
  // has reloaded.
  ASSERT_EQ (file_lines (first).size (), 1u);
  EXPECT_NE (file_lines (first)[0].find (" snapshot Initialized #1 tns1:Test "), std::string::npos)
      << file_lines (first)[0];

  /* A new output and format are taken at once; a new radar channel would need the plugin anew. */
  dir.write ("host.conf", "[plugin]\nradar-channel=5\n[output]\nformat=json\nfile=" + second + "\n");
  // The line of the first reload begins with the same prefix and would end the next wait at once
  // with the old text.
  err_->clear ();
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"),
             "corvane-host: reloaded " + conf + "; needs a restart to change: [plugin] radar-channel");
  ASSERT_EQ (file_lines (second).size (), 1u);

  /* A bad file changes nothing and stops nothing. */
  dir.write ("host.conf", "[output]\nformat=xml\n");
  // No clear is needed here: "corvane-host: reload: " does not match the lines that begin with
  // "corvane-host: reloaded".
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reload: "),
             "corvane-host: reload: " + conf +
                 ":2: [output] format: unknown format xml (json or text); the "
                 "running settings stay");

  /* Nor does an output that opens but takes nothing: the records stay where they went. */
  dir.write ("host.conf", "[output]\nformat=json\nfile=/dev/full\n");
  // The refusal of the xml file has the prefix awaited next, so it must be forgotten first.
  err_->clear ();
  send (SIGHUP);
  EXPECT_EQ (
      wait_for_err ("corvane-host: reload: "),
      "corvane-host: reload: cannot write to /dev/full: Error writing to file descriptor: No space left "
      "on device; the event records stay on the previous output");

  // A change after two refused reloads: its record must still arrive in the second file.
  radar_.emit (3, "Saturation", true);
  // Nothing wakes the main context when a file grows. The condition therefore runs it once without
  // blocking, sleeps 5 ms (5000 microseconds) and reads the file again.
  ASSERT_TRUE (run_until ([&] {
    g_main_context_iteration (nullptr, FALSE);
    g_usleep (5000);
    return file_lines (second).size () == 2;
  }));
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);

  const std::vector<std::string> lines = file_lines (second);
  // The second file begins with a snapshot and not a declaration, as the event with id 1 lived on
  // through the move.
  const char *expected[] = {"snapshot", "update", "withdraw"};
  ASSERT_EQ (lines.size (), 3u);
  for (size_t i = 0; i < 3; i++) {
    auto r = parse_record (lines[i]);
    ASSERT_TRUE (r.has_value ()) << lines[i];
    EXPECT_EQ (r->event, expected[i]);
    EXPECT_EQ (r->id, 1);
  }
  EXPECT_EQ (file_lines (first).size (), 1u) << "nothing more after the move";
  EXPECT_EQ (file_lines (rotated).size (), 1u) << "the events were never withdrawn there";
}

/* Under systemd: ready once the plugin watches its service, the status following the service and its
 * events, the watchdog fed while the loop runs, and the stop announced before the withdrawal. */
TEST_F (RunnerLive, TellsTheServiceManagerReadinessStatusAndWatchdog)
{
  ScratchDir dir;
  NotifySocket manager (dir.file ("notify"));
  // WATCHDOG_USEC is in microseconds, so the runner is told of a 200 ms watchdog, short enough for
  // the three messages awaited below to come soon.
  start ({}, nullptr, {{"NOTIFY_SOCKET", manager.path ()}, {"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE (run_until ([&] { return !manager.messages ().empty (); }));
  // Readiness and the first status must come as one datagram, and as the first of all.
  EXPECT_EQ (manager.messages ()[0], "READY=1\nSTATUS=watching com.brov.Radar1");

  radar_.own ();
  wait_until_plugin_is_up ();
  EXPECT_TRUE (run_until ([&] { return manager.received ("STATUS=radar service up, 1 events declared"); }))
      << joined (manager.messages ());
  EXPECT_TRUE (run_until ([&] { return manager.count ("WATCHDOG=1") >= 3; })) << joined (manager.messages ());

  // No --config is given, so this reload is tested for the message it sends and not for a change
  // of settings.
  send (SIGHUP);
  EXPECT_TRUE (run_until ([&] { return manager.received ("RELOADING=1"); })) << joined (manager.messages ());
  radar_.release ();
  EXPECT_TRUE (run_until ([&] { return manager.messages ().back () == "STATUS=watching com.brov.Radar1"; }))
      << joined (manager.messages ());
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  // Comparing the last message also shows that no WATCHDOG=1 and no other status came after the
  // stop was announced.
  EXPECT_EQ (manager.messages ().back (), "STOPPING=1\nSTATUS=withdrawing the events and stopping");
}

bool has_line_with (const std::vector<std::string> &lines, const char *text)
{
  return std::any_of (lines.begin (), lines.end (),
                      [text] (const std::string &line) { return line.find (text) != std::string::npos; });
}

TEST_F (RunnerLive, ExitsOneWhenTheOutputIsFull)
{
  // On Linux /dev/full opens like any file and fails each write with "no space left". The start
  // therefore succeeds, and the run fails at the first record, which needs the service below.
  start ({"--output", "/dev/full"});
  radar_.own ();
  EXPECT_EQ (wait_for_exit (), 1);
  EXPECT_TRUE (has_line_with (err_->lines (), "Could not write event record"));
}

TEST_F (RunnerLive, ExitsOneWhenTheReaderOfItsOutputHasGone)
{
  start ({});
  // The reader goes first because its pending read uses the stream. Once the test's end is closed
  // the pipe has no reader, and the runner's next write fails. It has to exit with 1: death by
  // SIGPIPE would fail in wait_for_exit ().
  out_.reset ();
  ASSERT_TRUE (g_input_stream_close (g_subprocess_get_stdout_pipe (host_), nullptr, nullptr));
  radar_.own ();
  EXPECT_EQ (wait_for_exit (), 1);
  EXPECT_TRUE (has_line_with (err_->lines (), "Could not write event record"));
}

/* A dbus-daemon of the test's own, that the test can take away. Killed, it leaves its socket
 * behind: the socket goes to the temporary folder (TMPDIR), not to the /tmp of the session bus's
 * configuration. */
class OwnBus {
public:
  // Starts the daemon and returns once it has printed its address. On failure address_ stays empty
  // and the failure is recorded; a constructor has no other way to tell the test.
  OwnBus ()
  {
    g_autofree char *listen = g_strconcat ("--address=unix:tmpdir=", g_get_tmp_dir (), nullptr);
    // With --nofork the process started here is the daemon itself, so stop () kills the bus and
    // not a parent that has already gone.
    const char *argv[] = {"dbus-daemon", "--session", listen, "--nofork", "--print-address", nullptr};
    g_autoptr (GError) error = nullptr;
    daemon_ = g_subprocess_newv (argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (daemon_ == nullptr) {
      ADD_FAILURE () << "cannot start dbus-daemon: " << error->message;
      return;
    }
    g_autoptr (GDataInputStream) out = g_data_input_stream_new (g_subprocess_get_stdout_pipe (daemon_));
    // Blocks until the daemon prints its address, so no separate wait is needed before the runner
    // connects.
    g_autofree char *line = g_data_input_stream_read_line (out, nullptr, nullptr, &error);
    // At the end of the stream the line is null with no error set, so the message does not read
    // error.
    if (line == nullptr)
      ADD_FAILURE () << "dbus-daemon gave no address";
    else
      address_ = line;
  }
  ~OwnBus () { stop (); }
  OwnBus (const OwnBus &) = delete;
  OwnBus &operator= (const OwnBus &) = delete;

  const char *address () const { return address_.c_str (); }
  // May be called twice, as the destructor calls it again after a test has: g_clear_object sets
  // daemon_ to null, and the second call returns at once.
  void stop ()
  {
    if (daemon_ == nullptr)
      return;
    g_subprocess_force_exit (daemon_);
    (void) g_subprocess_wait (daemon_, nullptr, nullptr);
    g_clear_object (&daemon_);
  }

private:
  GSubprocess *daemon_ = nullptr;
  std::string address_;
};

TEST_F (RunnerLive, ExitsOneWhenTheBusGoesAway)
{
  OwnBus bus;
  start ({}, bus.address ());
  // By now start () has seen the ready line, so the connection is lost in mid-run and is not a
  // failure to connect.
  bus.stop ();
  EXPECT_EQ (wait_for_exit (), 1);
  EXPECT_TRUE (has_line_with (err_->lines (), "lost the bus connection"));
}

// One source of the channel per row, and one row with both. channel is the number expected in the
// declaration, -1 for neither. what is the test's name suffix, so spaces and hyphens are not
// allowed in it.
struct ChannelCase {
  const char *what;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int channel;
};

class RunnerChannel : public RunnerLive, public testing::WithParamInterface<ChannelCase> {};

TEST_P (RunnerChannel, PublishesTheRadarChannelFromTheOptionElseTheEnvironment)
{
  start (GetParam ().args, nullptr, GetParam ().env);
  radar_.own ();
  wait_until_plugin_is_up ();
  auto declared = record (0);
  ASSERT_TRUE (declared.has_value ());
  // The value is text, so the number is turned into a string: with option 6 and environment 4, "6"
  // is expected.
  EXPECT_EQ (declared->value ("channel"), std::to_string (GetParam ().channel));
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Sources, RunnerChannel,
    testing::Values (
        ChannelCase{"none", {}, {}, -1}, ChannelCase{"environment", {}, {{"CORVANE_RADAR_CHANNEL", "4"}}, 4},
        ChannelCase{"option", {"--radar-channel", "6"}, {}, 6},
        ChannelCase{
            "option_over_environment", {"--radar-channel", "6"}, {{"CORVANE_RADAR_CHANNEL", "4"}}, 6}),
    [] (const testing::TestParamInfo<ChannelCase> &info) { return std::string (info.param.what); });

/* The fields of one record in the journal's native protocol (KEY=value lines; no value here holds a
 * newline, which would take the binary form). */
std::map<std::string, std::string> journal_fields (const std::string &datagram)
{
  // Splits each line at its first '=', so a value may hold further ones: "MESSAGE=a=b" gives a=b.
  // Lines without '=', such as the empty rest after the last newline, are skipped, and of a key
  // given twice the last value stays.
  std::map<std::string, std::string> fields;
  g_auto (GStrv) lines = g_strsplit (datagram.c_str (), "\n", -1);
  for (char **line = lines; *line != nullptr; line++) {
    const char *equals = strchr (*line, '=');
    if (equals != nullptr)
      fields[std::string (*line, equals - *line)] = equals + 1;
  }
  return fields;
}

/* Runs the runner where the journal's socket is a socket of the test's: a mount namespace of its own
 * with a fresh /run, the test's folder on /run/systemd/journal, and JOURNAL_STREAM naming its stderr,
 * as systemd sets it up. */
const char kJournalWrapper[] = "set -e\n"
                               "mount -t tmpfs corvane-test /run\n"
                               "mkdir -p /run/systemd/journal\n"
                               "mount --bind \"$CORVANE_TEST_JOURNAL\" /run/systemd/journal\n"
                               "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)\n"
                               "export JOURNAL_STREAM\n"
                               "exec \"$@\"\n";

// Tries the very steps the wrapper needs, a new namespace and a tmpfs mount in it, since either
// can be refused. The mount disappears with the namespace, and private propagation keeps it from
// reaching the machine's own /run.
bool can_make_mount_namespaces ()
{
  const char *argv[] = {
      "unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs corvane-test /run", nullptr};
  int status = 0;
  // g_spawn_sync returns TRUE as soon as the command could be started, so its exit status is
  // checked as well; && keeps status from being read when the spawn failed.
  return g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr,
                       static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                 G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status (status, nullptr);
}

/* Under systemd the log goes to the journal as records with fields, the plugin named in each, and
 * nothing as plain lines. */
TEST_F (RunnerLive, LogsToTheJournalWithTheFieldsUnderSystemd)
{
  if (!can_make_mount_namespaces ())
    GTEST_SKIP () << "no mount namespaces here (unshare -m and mount need CAP_SYS_ADMIN)";
  ScratchDir dir;
  NotifySocket journal (dir.file ("socket")); /* a datagram socket, as the journal's is */
  // After sh -c SCRIPT the next word becomes $0. The closing "sh" fills that place, so that "$@"
  // in the script is the runner's whole command line from its first word on.
  wrapper_ = {"unshare", "-m", "--propagation", "private", "sh", "-c", kJournalWrapper, "sh"};
  wait_for_ready_line_ = false;
  // The wrapper mounts this folder on /run/systemd/journal. That is why the socket's file is named
  // "socket": inside the namespace it is then at the path where the journal listens.
  g_autofree char *journal_dir = g_path_get_dirname (journal.path ().c_str ());
  start ({}, nullptr, {{"CORVANE_TEST_JOURNAL", journal_dir}});

  // Returns the fields of the first record whose MESSAGE equals message, or an empty map, which
  // the waits below use as "not yet".
  auto find = [&] (const char *message) -> std::map<std::string, std::string> {
    for (const std::string &datagram : journal.messages ()) {
      auto fields = journal_fields (datagram);
      if (fields["MESSAGE"] == message)
        return fields;
    }
    return {};
  };
  ASSERT_TRUE (run_until ([&] { return !find ("ready").empty (); })) << joined (journal.messages ());
  auto ready = find ("ready");
  // Syslog priorities: 6 is info, and 7, expected below for the plugin's message, is debug.
  EXPECT_EQ (ready["PRIORITY"], "6");
  EXPECT_EQ (ready["SYSLOG_IDENTIFIER"], "corvane-host");

  radar_.own ();
  ASSERT_TRUE (run_until ([&] { return !find ("test plugin up with 4 reasons").empty (); }))
      << joined (journal.messages ());
  auto up = find ("test plugin up with 4 reasons");
  EXPECT_EQ (up["PRIORITY"], "7");
  EXPECT_EQ (up["CORVANE_PLUGIN"], FIXTURE_PLUGIN_PATH);
  EXPECT_EQ (up["SYSLOG_IDENTIFIER"], "corvane-host");

  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
  // The part after << is evaluated only when the check fails, so front () is not called on an
  // empty list.
  EXPECT_TRUE (err_->lines ().empty ()) << err_->lines ().front ();
}

} // namespace

namespace {

/* run_until for a condition that another thread changes: it is looked at every few milliseconds. */
bool poll_until (const std::function<bool ()> &done)
{
  // run_until looks at its condition when the main context wakes, and a change made by another
  // thread does not wake it. A timer that does nothing wakes it every 5 ms, and is removed
  // afterwards so that it does not outlive the wait.
  guint tick = g_timeout_add (
      5, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = run_until (done);
  g_source_remove (tick);
  return met;
}

/* What the runner may be stuck in when the stop request comes. */
enum class Stuck { HUNG_FIRST_READ, HUNG_REBUILD_WITH_BACKLOG, FIFO_WITHOUT_READER, FULL_PIPE };

class RunnerStop : public RunnerLive, public testing::WithParamInterface<Stuck> {};

/* Far above the one second aimed at (the figures are in the benchmark notes), far below the call
 * timeout that a blocked runner would wait for. */
constexpr int kStopBoundMs = 5000;

TEST_P (RunnerStop, AnswersSigtermPromptlyWithdrawingWhatItCan)
{
  ScratchDir dir;
  const std::string fifo = dir.file ("fifo");
  switch (GetParam ()) {
  case Stuck::HUNG_FIRST_READ:
    // The answer never comes and the call timeout is 60 s, twelve times the unscaled 5 s bound: a
    // runner that sat out its read would miss the bound.
    radar_.set_reply (Reply::kNormal, Answer::kNever);
    start ({"--call-timeout", "60000"});
    ASSERT_TRUE (radar_.own ());
    // The stop must hit a read that is under way, so the test waits until the service has been
    // asked.
    ASSERT_TRUE (poll_until ([&] { return radar_.reads () == 1; }));
    break;
  case Stuck::HUNG_REBUILD_WITH_BACKLOG:
    plugin_path_ = RADAR_PLUGIN_PATH;
    start ({"--call-timeout", "60000"});
    ASSERT_TRUE (radar_.own ());
    ASSERT_TRUE (run_until ([&] { return out_->lines ().size () >= 4; })) << "no declarations";
    // Set after the declarations, so the start-up's read is answered and the rebuild's is the one
    // that hangs. That makes it read number 2.
    radar_.set_reply (Reply::kNormal, Answer::kNever);
    ASSERT_TRUE (radar_.emit (99, "Unknown", true)); /* a rebuild, whose read hangs */
    ASSERT_TRUE (poll_until ([&] { return radar_.reads () == 2; }));
    // Codes 100 to 2099 pile up behind the hung read: the stop has to get past this backlog too.
    for (int i = 0; i < 2000; i++)
      (void) radar_.emit (100 + i, "Unknown", true, false);
    ASSERT_TRUE (bus_barrier (radar_.connection ()));
    break;
  case Stuck::FIFO_WITHOUT_READER:
    ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the ready line does not come; the test
    // waits for the runner's own word that it is waiting.
    wait_for_ready_line_ = false;
    start ({"--output", fifo});
    ASSERT_TRUE (run_until ([&] { return err_has_line_with ("waiting for a reader of"); }));
    break;
  case Stuck::FULL_PIPE: {
    read_stdout_ = false;
    start ({});
    int pipe = unread_stdout_;
    // Shrinks the pipe to one page, so that a few records fill it. The call returns the new size,
    // or -1 on failure. It comes before own (), while no record has been written yet.
    ASSERT_GT (fcntl (pipe, F_SETPIPE_SZ, 4096), 0);
    ASSERT_TRUE (radar_.own ());
    wait_until_plugin_is_up ();
    /* A pipe of one page takes one write, then reports itself full until it is read. */
    for (int i = 0; i < 50; i++)
      ASSERT_TRUE (radar_.emit (3, "Saturation", i % 2 == 0));
    int queued = 0;
    ASSERT_EQ (ioctl (pipe, FIONREAD, &queued), 0);
    ASSERT_LT (queued, 4096) << "the runner wrote everything";
    break;
  }
  }

  gint64 elapsed_ms = 0;
  // Being stuck is no excuse for the exit code: a stop on request is a success, 0, in all four
  // states.
  EXPECT_EQ (stop_and_time (&elapsed_ms), 0);
  EXPECT_LT (elapsed_ms, scaled_ms (kStopBoundMs));
  if (GetParam () == Stuck::FULL_PIPE) {
    // What the full pipe did not take cannot be delivered by the stop, so the runner has to say
    // that it dropped records.
    EXPECT_TRUE (err_has_line_with ("event records dropped"));
  }
  std::cout << "stopped in " << elapsed_ms << " ms\n";
}

INSTANTIATE_TEST_SUITE_P (States, RunnerStop,
                          testing::Values (Stuck::HUNG_FIRST_READ, Stuck::HUNG_REBUILD_WITH_BACKLOG,
                                           Stuck::FIFO_WITHOUT_READER, Stuck::FULL_PIPE));

} // namespace

namespace {

TEST_F (RunnerLive, HealsAFailedStartUpWithBackOffLoggingTheFirstFailureAndTheRecovery)
{
  radar_.set_reply (Reply::kError);
  start ({});
  ASSERT_TRUE (radar_.own ());
  // Waits until the second start-up has asked for the status, so two failures are certain before
  // the service is mended. The third attempt is two seconds away, which leaves time to change the
  // reply.
  ASSERT_TRUE (poll_until ([&] { return radar_.reads () == 2; })) << "no second start-up";
  radar_.set_reply (Reply::kNormal);
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("succeeded at attempt 3"); }));
  /* Start-ups at once, one second and three seconds later; the third reads twice (its status, then
   * the fixture's barrier). */
  EXPECT_EQ (radar_.reads (), 4);
  auto count = [&] (const char *text) {
    return std::count_if (err_->lines ().begin (), err_->lines ().end (),
                          [text] (const std::string &line) { return line.find (text) != std::string::npos; });
  };
  // The plugin reports each of its two failures, but the runner reports just the first, so that a
  // long outage does not fill the log.
  EXPECT_EQ (count ("test plugin: no status"), 2);
  EXPECT_EQ (count ("failed; trying again"), 1);
  EXPECT_EQ (count ("succeeded at attempt 3"), 1);
  ASSERT_TRUE (record (0).has_value ());
  EXPECT_EQ (record (0)->event, "declare");
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

TEST_F (RunnerLive, ReadsWithTheCallTimeoutGiven)
{
  // The answer is ten times later than the timeout given below, so the error must come from the
  // option's value.
  radar_.set_reply (Reply::kNormal, Answer::kLate, 1000);
  start ({"--call-timeout", "100"});
  ASSERT_TRUE (radar_.own ());
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("test plugin: no status: Timeout was reached"); }));
  // The read failed before anything could be declared, so standard output must still be empty.
  EXPECT_TRUE (out_->lines ().empty ());
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

/* The call timeout is read at every call: a reload lets the next start-up wait longer. */
TEST_F (RunnerLive, ReloadAppliesANewCallTimeoutToTheNextRead)
{
  ScratchDir dir;
  const std::string conf = dir.write ("host.conf", "[bus]\ncall-timeout=100\n");
  // The delay of 300 lies between the two timeouts: with 100 the read fails, with 5000 the same
  // late answer is in time.
  radar_.set_reply (Reply::kNormal, Answer::kLate, 300);
  start ({"--config", conf});
  ASSERT_TRUE (radar_.own ());
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("test plugin: no status: Timeout was reached"); }));
  dir.write ("host.conf", "[bus]\ncall-timeout=5000\n");
  send (SIGHUP);
  EXPECT_EQ (wait_for_err ("corvane-host: reloaded"), "corvane-host: reloaded " + conf);
  /* The start-up is tried again a second after the failure. */
  ASSERT_TRUE (run_until ([&] { return record (0).has_value (); })) << "no declaration after the reload";
  // The first record of the run is the declaration, so the failed start-up wrote nothing.
  EXPECT_EQ (record (0)->event, "declare");
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

TEST_F (RunnerLive, EscapesDelC1AndC0ControlsInLogText)
{
  plugin_path_ = RADAR_PLUGIN_PATH;
  start ({});
  ASSERT_TRUE (radar_.own ());
  ASSERT_TRUE (run_until ([&] { return out_->lines ().size () >= 4; })) << "no declarations";
  /* The plugin names the reason of a negative code in its warning. */
  ASSERT_TRUE (radar_.emit (-1,
                            "A\x7f"
                            "B\xc2\x9b"
                            "31mC\x1b"
                            "D\xc2\x85"
                            "E\xc3\xa9",
                            true));
  ASSERT_TRUE (run_until ([&] { return err_has_line_with ("out of range"); }));
  std::string warning;
  for (const std::string &line : err_->lines ())
    if (line.find ("out of range") != std::string::npos)
      warning = line;
  EXPECT_NE (warning.find ("A\\x7fB\\u009b31mC\\x1bD\\u0085E\xc3\xa9"), std::string::npos) << warning;
  // Neither raw control byte may be left. c2 stands only before the two C1 controls in the text
  // sent, so finding it would mean that one of them got through.
  for (char c : warning)
    EXPECT_FALSE (c == '\x7f' || c == '\x1b' || c == '\xc2') << warning;
  send (SIGTERM);
  EXPECT_EQ (wait_for_exit (), 0);
}

/* The runner started with one of its standard descriptors closed. */
Outcome run_host_without (int fd, const std::vector<std::string> &args)
{
  // Like run_host, but a closed stream cannot be collected: its pointer stays null and its text in
  // the Outcome is empty.
  std::vector<char *> argv = {const_cast<char *> (CORVANE_HOST_PATH)};
  for (const std::string &arg : args)
    argv.push_back (const_cast<char *> (arg.c_str ()));
  argv.push_back (nullptr);
  g_auto (GStrv) envp = child_environment ({});
  g_autofree char *out = nullptr;
  g_autofree char *err = nullptr;
  int status = 0;
  g_autoptr (GError) error = nullptr;
  // The function passed in runs in the child after GLib has set up its descriptors and before the
  // program is executed, so the runner itself starts with fd closed. fd travels inside the pointer
  // argument.
  if (!g_spawn_sync (
          nullptr, argv.data (), envp, G_SPAWN_DEFAULT,
          [] (gpointer data) { (void) close (GPOINTER_TO_INT (data)); }, GINT_TO_POINTER (fd),
          fd == STDOUT_FILENO ? nullptr : &out, fd == STDERR_FILENO ? nullptr : &err, &status, &error)) {
    ADD_FAILURE () << "cannot run corvane-host: " << error->message;
    return {-1, "", ""};
  }
  // A std::string must not be built from a null pointer, hence the "" for the stream that was not
  // collected.
  return {WIFEXITED (status) ? WEXITSTATUS (status) : -1, out != nullptr ? out : "",
          err != nullptr ? err : ""};
}

TEST (RunnerStart, FailsWithOneClearLineWhenStandardOutputOrErrorIsClosed)
{
  /* A plugin that is not there: a runner that went on regardless would fail later with another
   * line. */
  const std::vector<std::string> args = {"--plugin", "/nonexistent/libnothing.so", "--bus",
                                         test_bus_address ()};
  Outcome no_stdout = run_host_without (STDOUT_FILENO, args);
  EXPECT_EQ (no_stdout.exit_code, 1);
  EXPECT_EQ (no_stdout.err, "corvane-host: standard output is closed\n");
  // With standard error closed, the one line left to the runner is standard output, so the message
  // is expected there.
  Outcome no_stderr = run_host_without (STDERR_FILENO, args);
  EXPECT_EQ (no_stderr.exit_code, 1);
  EXPECT_EQ (no_stderr.out, "corvane-host: standard error is closed\n");

  /* With an output file, standard output is not needed. */
  std::vector<std::string> with_file = args;
  with_file.insert (with_file.end (), {"--output", "/dev/null"});
  // Reaching the missing plugin shows that the check for a closed standard output was passed over,
  // as the records go to /dev/null.
  Outcome elsewhere = run_host_without (STDOUT_FILENO, with_file);
  EXPECT_EQ (elsewhere.exit_code, 1);
  EXPECT_NE (elsewhere.err.find ("no plugin file"), std::string::npos) << elsewhere.err;
}

} // namespace
