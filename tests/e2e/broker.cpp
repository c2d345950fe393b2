/* The test broker and consumer: mosquitto with a configuration written for the test, certificates
 * made by openssl at start, and a libmosquitto subscriber driven from the test thread. */
#include "broker.h"

#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace e2e {

namespace {

// Looks argv[0] up in PATH and runs it without a shell, so arguments need no quoting. It waits for
// the end and throws when the tool cannot start or ends with a nonzero status; the message carries
// the tool's stderr. argv must hold at least the program's name.
void run_tool (const std::vector<std::string> &argv)
{
  std::vector<char *> pointers;
  for (const std::string &arg : argv)
    pointers.push_back (const_cast<char *> (arg.c_str ()));
  // g_spawn_sync finds the end of the arguments by a null pointer.
  pointers.push_back (nullptr);
  g_autofree char *errors = nullptr;
  int status = 0;
  g_autoptr (GError) error = nullptr;
  if (!g_spawn_sync (nullptr, pointers.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &errors, &status, &error) ||
      !g_spawn_check_wait_status (status, &error))
    throw std::runtime_error (argv[0] + " failed: " + (error != nullptr ? error->message : "") + "\n" +
                              (errors != nullptr ? errors : ""));
}

void write_file (const std::string &path, const std::string &text)
{
  std::ofstream file (path);
  file << text;
  if (!file)
    throw std::runtime_error ("cannot write " + path);
}

/* A CA (key and certificate) with an EC key, quick to make. */
void make_ca (const std::string &dir, const std::string &name)
{
  run_tool ({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
             "/CN=corvane test " + name});
}

void make_certificates (const std::string &dir)
{
  make_ca (dir, "ca");
  make_ca (dir, "other-ca");
  write_file (dir + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run_tool ({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
  run_tool ({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
             dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
             dir + "/server.ext"});
}

void remove_tree (const std::string &path)
{
  g_autoptr (GDir) dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir == nullptr)
    return;
  // g_dir_read_name leaves out "." and "..", so each name is a real child. The children go first,
  // since rmdir removes only an empty directory.
  while (const char *name = g_dir_read_name (dir)) {
    std::string child = path + "/" + name;
    if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR))
      remove_tree (child);
    else
      (void) unlink (child.c_str ());
  }
  (void) rmdir (path.c_str ());
}

void library_init ()
{
  static std::atomic<bool> done{false};
  // exchange returns the earlier value, so just the first call sees false and initializes
  // libmosquitto, however many consumers a test makes.
  if (!done.exchange (true))
    (void) mosquitto_lib_init ();
}

} // namespace

// Binds to port 0, which address{} leaves in sin_port, so that the kernel picks an unused port,
// and getsockname tells which. The socket is closed before the return, so another process can take
// the port before the broker binds it.
int free_port ()
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0 ||
      getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length) != 0)
    throw std::runtime_error ("no free port");
  close (fd);
  return ntohs (address.sin_port);
}

MosquittoBroker::MosquittoBroker (BrokerOptions options) : options_ (std::move (options))
{
  g_autofree char *dir = g_dir_make_tmp ("corvane-broker-XXXXXX", nullptr);
  if (dir == nullptr)
    throw std::runtime_error ("no temporary directory");
  dir_ = dir;
  if (options_.tls)
    make_certificates (dir_);
  if (!options_.user.empty ())
    run_tool ({"mosquitto_passwd", "-b", "-c", dir_ + "/passwd", options_.user, options_.password});
  /* A port taken between the probe and the bind is tried again with another. */
  for (int attempt = 0; attempt < 5 && process_ == nullptr; attempt++) {
    port_ = free_port ();
    try {
      // A failed start() leaves process_ null, which keeps the loop going with a new port. The
      // first success ends it; the fifth failure is passed on to the caller.
      start ();
    } catch (const std::runtime_error &) {
      if (attempt == 4)
        throw;
    }
  }
}

MosquittoBroker::~MosquittoBroker ()
{
  // process_ is already null after kill() or stop(). Otherwise the broker has to end first, since
  // its files are in the directory removed next.
  if (process_ != nullptr)
    kill ();
  remove_tree (dir_);
}

// Built anew from options_, port_ and dir_ at each start, so a restarted broker has the same
// listener, account and certificates as before.
void MosquittoBroker::write_config ()
{
  std::string config = "listener " + std::to_string (port_) + " 127.0.0.1\n";
  /* Running as root it would change to its own user, which cannot read the test's files. */
  if (geteuid () == 0)
    config += "user root\n";
  // stderr is where start() waits for the " running" line and what log() hands to the tests.
  config += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  config += "connection_messages true\n";
  if (options_.user.empty ())
    config += "allow_anonymous true\n";
  else
    config += "allow_anonymous false\npassword_file " + dir_ + "/passwd\n";
  if (options_.tls)
    config +=
        "cafile " + dir_ + "/ca.pem\ncertfile " + dir_ + "/server.pem\nkeyfile " + dir_ + "/server.key\n";
  if (options_.persistence)
    config += "persistence true\npersistence_location " + dir_ + "/\n";
  else
    config += "persistence false\n";
  write_file (dir_ + "/mosquitto.conf", config);
}

void MosquittoBroker::start ()
{
  write_config ();
  auto process =
      std::make_unique<Child> (std::vector<std::string>{E2E_MOSQUITTO, "-c", dir_ + "/mosquitto.conf"});
  // process_ is set only after the broker has said that it runs, so running() stays false when a
  // start fails. The transcript is copied first because the child is gone when the exception
  // leaves.
  if (!process->err ().find (" running", deadline_in ())) {
    std::string transcript = process->err ().transcript ();
    (void) process->terminate ();
    throw std::runtime_error ("mosquitto did not start:\n" + transcript);
  }
  process_ = std::move (process);
}

void MosquittoBroker::kill ()
{
  // Needs a running broker, as process_ is used unchecked. Waiting for the exit keeps a following
  // start() from meeting the old process on the same port.
  process_->signal (SIGKILL);
  (void) process_->wait_exit (deadline_in ());
  process_.reset ();
}

void MosquittoBroker::stop ()
{
  (void) process_->terminate ();
  process_.reset ();
}

MqttConsumer::MqttConsumer (int port, const std::string &prefix, ConsumerOptions options)
{
  library_init ();
  static std::atomic<int> serial{0};
  // An MQTT broker drops a connection when another comes with the same client id. The pid
  // separates test processes, the serial the consumers within one.
  std::string id = "test-consumer-" + std::to_string (getpid ()) + "-" + std::to_string (serial++);
  sync_topic_ = "test-sync/" + id;
  // true asks for a clean session, so nothing is left over from an earlier connection. this comes
  // back as the data argument of on_message.
  mosq_ = mosquitto_new (id.c_str (), true, this);
  mosquitto_message_callback_set (mosq_, on_message);
  if (!options.user.empty ())
    (void) mosquitto_username_pw_set (mosq_, options.user.c_str (), options.password.c_str ());
  if (!options.ca_file.empty ())
    (void) mosquitto_tls_set (mosq_, options.ca_file.c_str (), nullptr, nullptr, nullptr, nullptr);
  int rc = mosquitto_connect (mosq_, "127.0.0.1", port, 30);
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error (std::string ("the consumer cannot connect: ") + mosquitto_strerror (rc));
  (void) mosquitto_subscribe (mosq_, nullptr, (prefix + "/#").c_str (), 1);
  (void) mosquitto_subscribe (mosq_, nullptr, sync_topic_.c_str (), 1);
  /* The broker sends the retained messages of a subscription before it handles what we send next:
   * once our own message comes back, the retained state is all here. */
  (void) mosquitto_publish (mosq_, nullptr, sync_topic_.c_str (), 1, "x", 1, false);
  // synced_ is set by on_message, which runs while wait_until() drives the connection.
  if (!wait_until ([this] { return synced_; }, deadline_in ()))
    throw std::runtime_error ("the consumer got no retained state");
}

MqttConsumer::~MqttConsumer ()
{
  (void) mosquitto_disconnect (mosq_);
  mosquitto_destroy (mosq_);
}

void MqttConsumer::on_message (struct mosquitto *, void *data, const struct mosquitto_message *message)
{
  MqttConsumer *self = static_cast<MqttConsumer *> (data);
  std::string topic = message->topic;
  if (topic == self->sync_topic_) {
    self->synced_ = true;
    return;
  }
  // Counted before the payload is looked at, so a removal counts as a message too. The sync
  // message has returned above and appears in neither map.
  self->counts_[topic]++;
  if (message->payloadlen == 0)
    self->topics_.erase (topic);
  else
    self->topics_[topic] = std::string (static_cast<const char *> (message->payload), message->payloadlen);
}

bool MqttConsumer::wait_until (const std::function<bool ()> &done, Clock::time_point deadline)
{
  // done () is asked before the clock, so a condition that already holds gives true even after the
  // deadline. Each wait below lasts at most 50 ms: with 3 s left it is cut to 50 ms, with 20 ms
  // left to 20 ms.
  while (!done ()) {
    if (Clock::now () >= deadline)
      return false;
    if (mosquitto_want_write (mosq_))
      (void) mosquitto_loop_write (mosq_, 1);
    (void) LineStream::pump (std::min (deadline, Clock::now () + std::chrono::milliseconds (50)),
                             mosquitto_socket (mosq_));
    // The waiting was done in pump, so the loop gets a timeout of 0. The message callback runs in
    // here, on the caller's thread, and needs no lock.
    int rc = mosquitto_loop (mosq_, 0, 1);
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error (std::string ("the consumer lost its broker: ") + mosquitto_strerror (rc));
  }
  return true;
}

std::map<std::string, std::string> MqttConsumer::rendered () const
{
  std::map<std::string, std::string> result;
  for (const auto &[topic, payload] : topics_)
    result[topic] = render_payload (payload);
  return result;
}

int MqttConsumer::messages_for (const std::string &topic) const
{
  // find instead of [], which would add an entry and is not allowed in a const method.
  auto it = counts_.find (topic);
  return it == counts_.end () ? 0 : it->second;
}

std::string render_payload (const std::string &payload)
{
  g_autoptr (JsonNode) root = json_from_string (payload.c_str (), nullptr);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return payload;
  JsonObject *object = json_node_get_object (root);
  std::string text = json_object_get_string_member_with_default (object, "PropertyOperation", "?");
  for (const char *group : {"Source", "Data"}) {
    // The bar is written even without a Data member:
    // {"PropertyOperation":"Initialized","Source":{"channel":"1"}} gives "Initialized channel=1
    // |".
    if (g_str_equal (group, "Data"))
      text += " |";
    if (!json_object_has_member (object, group))
      continue;
    JsonObjectIter iter;
    const char *name;
    JsonNode *value;
    json_object_iter_init (&iter, json_object_get_object_member (object, group));
    while (json_object_iter_next (&iter, &name, &value))
      text += std::string (" ") + name + "=" +
              (JSON_NODE_HOLDS_VALUE (value) && json_node_get_value_type (value) == G_TYPE_STRING
                   ? json_node_get_string (value)
                   : "(not text)");
  }
  return text;
}

} // namespace e2e
