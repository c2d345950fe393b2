/* End-to-end harness: processes, pipes and the runner's records. */
#include "harness.h"

#include <json-glib/json-glib.h>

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

extern char **environ;

namespace e2e {

namespace {

std::vector<LineStream *> &open_streams ()
{
  static std::vector<LineStream *> streams;
  return streams;
}

int milliseconds_until (Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
  return static_cast<int> (std::max<std::chrono::milliseconds::rep> (left.count (), 0));
}

/* The children's environment: ours, without what would point them elsewhere, and with criticals
 * made fatal so that a critical shows up as a crash. */
std::vector<std::string> child_environment (const std::vector<std::string> &extra)
{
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

std::vector<char *> pointers_to (std::vector<std::string> &strings)
{
  std::vector<char *> pointers;
  for (std::string &text : strings)
    pointers.push_back (text.data ());
  pointers.push_back (nullptr);
  return pointers;
}

[[noreturn]] void fail_setup (const std::string &what)
{
  throw std::runtime_error (what + ": " + g_strerror (errno));
}

} // namespace

LineStream::LineStream (int fd, std::string name) : fd_ (fd), name_ (std::move (name))
{
  (void) fcntl (fd_, F_SETFL, fcntl (fd_, F_GETFL) | O_NONBLOCK);
  open_streams ().push_back (this);
}

LineStream::~LineStream ()
{
  auto &streams = open_streams ();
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
    if (count == 0 || errno != EAGAIN)
      closed_ = true;
    break;
  }
  size_t end;
  while ((end = partial_.find ('\n')) != std::string::npos) {
    std::string line = partial_.substr (0, end);
    partial_.erase (0, end + 1);
    seen_.push_back (line);
    lines_.push_back (std::move (line));
  }
  if (closed_ && !partial_.empty ()) {
    seen_.push_back (partial_);
    lines_.push_back (std::move (partial_));
    partial_.clear ();
  }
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
  if (fds.empty ())
    return false;
  int ready;
  do
    ready = poll (fds.data (), fds.size (), milliseconds_until (deadline));
  while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return false;
  for (size_t i = 0; i < polled.size (); i++)
    if (fds[i].revents != 0)
      polled[i]->drain ();
  return true;
}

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

std::string LineStream::transcript () const
{
  std::string text = name_ + ":\n";
  for (const std::string &line : seen_)
    text += "  " + line + "\n";
  return text;
}

Child::Child (const std::vector<std::string> &argv, const std::vector<std::string> &environment_extra)
{
  int input[2], output[2], errors[2];
  if (pipe2 (input, O_CLOEXEC) != 0 || pipe2 (output, O_CLOEXEC) != 0 || pipe2 (errors, O_CLOEXEC) != 0)
    fail_setup ("pipe2");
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
    if (getppid () != parent)
      _exit (127);
    (void) dup2 (input[0], STDIN_FILENO);
    (void) dup2 (output[1], STDOUT_FILENO);
    (void) dup2 (errors[1], STDERR_FILENO);
    execve (arg_pointers[0], arg_pointers.data (), env_pointers.data ());
    _exit (127);
  }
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
    return std::nullopt;
  }
  return status;
}

PrivateBus::PrivateBus ()
{
  daemon_ = std::make_unique<Child> (std::vector<std::string>{
      E2E_DBUS_DAEMON, "--config-file=" E2E_BUS_CONFIG, "--nofork", "--print-address"});
  auto address = daemon_->out ().next (deadline_in ());
  if (!address.has_value () || address->empty ())
    throw std::runtime_error ("the private dbus-daemon gave no address\n" + daemon_->err ().transcript ());
  address_ = *address;
}

GDBusConnection *connect_to_bus (const std::string &address)
{
  g_autoptr (GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address.c_str (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    throw std::runtime_error (std::string ("cannot reach the private bus: ") + error->message);
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

namespace {

bool valid_time (const char *text)
{
  return g_regex_match_simple ("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z$", text, G_REGEX_DEFAULT,
                               G_REGEX_MATCH_DEFAULT);
}

/* {"type": ..., "value": ...} with the value of the JSON type its "type" names. */
std::optional<std::string> key_value_text (JsonNode *node)
{
  if (!JSON_NODE_HOLDS_OBJECT (node))
    return std::nullopt;
  JsonObject *object = json_node_get_object (node);
  JsonNode *type = json_object_get_member (object, "type");
  JsonNode *value = json_object_get_member (object, "value");
  if (type == nullptr || value == nullptr || json_node_get_value_type (type) != G_TYPE_STRING ||
      !JSON_NODE_HOLDS_VALUE (value))
    return std::nullopt;
  std::string type_name = json_node_get_string (type);
  GType held = json_node_get_value_type (value);
  if (type_name == "int" && held == G_TYPE_INT64)
    return std::to_string (json_node_get_int (value));
  if (type_name == "bool" && held == G_TYPE_BOOLEAN)
    return json_node_get_boolean (value) ? "true" : "false";
  if (type_name == "string" && held == G_TYPE_STRING)
    return json_node_get_string (value);
  return std::nullopt;
}

} // namespace

std::optional<Record> parse_record (const std::string &line, std::string *error)
{
  g_autoptr (GError) parse_error = nullptr;
  g_autoptr (JsonNode) root = json_from_string (line.c_str (), &parse_error);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root)) {
    *error = parse_error != nullptr ? parse_error->message : "not a JSON object";
    return std::nullopt;
  }
  JsonObject *object = json_node_get_object (root);
  Record record;
  const char *event = json_object_get_string_member_with_default (object, "event", "");
  const char *topic = json_object_get_string_member_with_default (object, "topic", "");
  const char *time = json_object_get_string_member_with_default (object, "time", "");
  record.event = event;
  record.topic = topic;
  static const char *const events[] = {"declare", "update", "withdraw", "snapshot"};
  if (std::none_of (std::begin (events), std::end (events),
                    [event] (const char *name) { return g_str_equal (name, event); })) {
    *error = "no known \"event\"";
    return std::nullopt;
  }
  JsonNode *id = json_object_get_member (object, "id");
  JsonNode *monotonic = json_object_get_member (object, "monotonic_us");
  if (id == nullptr || json_node_get_value_type (id) != G_TYPE_INT64 || monotonic == nullptr ||
      json_node_get_value_type (monotonic) != G_TYPE_INT64) {
    *error = "\"id\" or \"monotonic_us\" is not an integer";
    return std::nullopt;
  }
  record.id = json_node_get_int (id);
  record.monotonic_us = json_node_get_int (monotonic);
  if (*topic == '\0' || !valid_time (time)) {
    *error = "no \"topic\", or \"time\" is not UTC ISO 8601 with microseconds";
    return std::nullopt;
  }
  JsonNode *keys = json_object_get_member (object, "keys");
  if (keys == nullptr && record.event == "withdraw")
    return record;
  if (keys == nullptr || !JSON_NODE_HOLDS_OBJECT (keys)) {
    *error = "no \"keys\" object";
    return std::nullopt;
  }
  JsonObjectIter iter;
  const char *key;
  JsonNode *value;
  json_object_iter_init (&iter, json_node_get_object (keys));
  while (json_object_iter_next (&iter, &key, &value)) {
    auto text = key_value_text (value);
    if (!text.has_value ()) {
      *error = std::string ("key \"") + key + "\" is not {\"type\", \"value\"} of one type";
      return std::nullopt;
    }
    record.keys[key] = *text;
  }
  return record;
}

namespace {

std::string key_or (const Record &record, const char *key, const char *fallback)
{
  auto found = record.keys.find (key);
  return found != record.keys.end () ? found->second : fallback;
}

std::string label_of_declared (const Record &record)
{
  if (record.topic == kFailureTopic) {
    std::string channel = key_or (record, "channel", "?");
    return (channel == "-1" ? std::string ("fail any") : "fail ch" + channel) + " r" +
           key_or (record, "reason", "?");
  }
  if (record.topic == kTamperingTopic)
    return "tamper ch" + key_or (record, "channel", "?");
  if (record.topic == kSceneTopic)
    return "scene src" + key_or (record, "Source", "?");
  return record.topic;
}

} // namespace

std::string EventBook::take (const Record &record)
{
  std::string label;
  if (record.event == "declare") {
    label = label_of_declared (record);
    if (declared_.count (record.id) != 0)
      label += " (id already declared)";
    declared_[record.id] = label;
  } else {
    auto found = declared_.find (record.id);
    label = found != declared_.end () ? found->second : "undeclared #" + std::to_string (record.id);
    if (record.event == "withdraw") {
      if (found != declared_.end ())
        declared_.erase (found);
      return "withdraw " + label;
    }
  }
  std::string text = record.event + " " + label + ":";
  for (const auto &[key, value] : record.keys)
    text += " " + key + "=" + value;
  return text;
}

std::vector<std::string> EventBook::declared_labels () const
{
  std::vector<std::string> labels;
  for (const auto &[id, label] : declared_)
    labels.push_back (label);
  std::sort (labels.begin (), labels.end ());
  return labels;
}

} // namespace e2e
