/* The test broker: mosquitto with a configuration written for the test, and certificates made by
 * openssl at start. */
#include "broker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

namespace {

// Sets up and runs a mosquitto process for a test, with all of its files in one scratch directory.
// The constructor makes the certificates and the password file once, then picks a port and starts
// the process, with a new port if that fails. Each start writes the configuration afresh from the
// options and the current port, and counts as done only when the log says the broker is running.
// Ending the process leaves the directory and the port number in place. Failures on the way
// surface as std::runtime_error.
void run_tool (const std::vector<std::string> &argv)
{
  Outcome outcome = run_to_end (argv);
  if (outcome.exit_code != 0)
    throw std::runtime_error (argv[0] + " failed (exit " + std::to_string (outcome.exit_code) + ")\n" +
                              outcome.err);
}

void write_file (const ScratchDir &dir, const char *name, const std::string &text)
{
  g_autoptr (GError) error = nullptr;
  const std::string path = dir.file (name);
  if (!g_file_set_contents (path.c_str (), text.c_str (), static_cast<gssize> (text.size ()), &error))
    throw std::runtime_error ("cannot write " + path + ": " + error->message);
}

/* A CA (key and certificate) with an EC key, quick to make. */
void make_ca (const ScratchDir &dir, const std::string &name)
{
  // With -x509 the result is a self-signed certificate instead of a request, and -nodes leaves the
  // key without a passphrase, so nothing stops to prompt for one.
  run_tool ({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir.file ((name + ".key").c_str ()), "-out", dir.file ((name + ".pem").c_str ()),
             "-days", "2", "-subj", "/CN=corvane test " + name});
}

/* NAME.key and NAME.pem, signed by the CA, with the extensions in NAME.ext if there is one. */
void make_signed (const ScratchDir &dir, const std::string &name, const std::string &subject)
{
  const std::string base = dir.file (name.c_str ());
  run_tool ({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
  std::vector<std::string> sign = {"openssl",
                                   "x509",
                                   "-req",
                                   "-in",
                                   base + ".csr",
                                   "-CA",
                                   dir.file ("ca.pem"),
                                   "-CAkey",
                                   dir.file ("ca.key"),
                                   "-CAcreateserial",
                                   "-out",
                                   base + ".pem",
                                   "-days",
                                   "2"};
  // The presence of the file decides: server.ext is written before the server is signed, while the
  // client has none and gets no extra extensions.
  if (g_file_test ((base + ".ext").c_str (), G_FILE_TEST_EXISTS))
    sign.insert (sign.end (), {"-extfile", base + ".ext"});
  run_tool (sign);
}

// The order matters: signing reads ca.pem and ca.key, and server.ext must exist before
// make_signed() looks for it. The other CA signs nothing here, so a client that trusts it alone
// cannot verify this server.
void make_certificates (const ScratchDir &dir)
{
  make_ca (dir, "ca");
  make_ca (dir, "other-ca");
  write_file (dir, "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  make_signed (dir, "server", "/CN=127.0.0.1");
  make_signed (dir, "client", "/CN=corvane test client");
}

} // namespace

// The address is zeroed, so bind() asks for port 0 and the kernel picks a free one, which
// getsockname() reads back. Closing the socket gives the port up again, so another process may
// take it before the broker does.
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
  if (dir_.path ().empty ())
    throw std::runtime_error ("no temporary directory");
  if (options_.tls)
    make_certificates (dir_);
  if (!options_.user.empty ())
    run_tool ({"mosquitto_passwd", "-b", "-c", dir_.file ("passwd"), options_.user, options_.password});
  /* A port taken between the probe and the bind is tried again with another. */
  for (int attempt = 0; attempt < 5 && process_ == nullptr; attempt++) {
    port_ = free_port ();
    try {
      start ();
    } catch (const std::runtime_error &) {
      // Attempts run from 0 to 4, so the fifth failure reaches the caller. Any start failure is
      // retried, not just a taken port, so a bad configuration is tried five times before it is
      // reported.
      if (attempt == 4)
        throw;
    }
  }
}

MosquittoBroker::~MosquittoBroker ()
{
  // kill() dereferences process_, which is null after an earlier stop() or kill().
  if (process_ != nullptr)
    kill ();
}

// The listener line comes first because mosquitto applies the TLS settings that follow to the
// listener above them.
void MosquittoBroker::write_config ()
{
  std::string config = "listener " + std::to_string (port_) + " 127.0.0.1\n";
  /* Running as root it would change to its own user, which cannot read the test's files. */
  if (geteuid () == 0)
    config += "user root\n";
  // start() watches stderr for the message that the broker is running, so the log has to go there
  // with the information level on.
  config += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  config += "connection_messages true\n";
  if (options_.user.empty ())
    config += "allow_anonymous true\n";
  else
    config += "allow_anonymous false\npassword_file " + dir_.file ("passwd") + "\n";
  if (options_.tls)
    config += "cafile " + dir_.file ("ca.pem") + "\ncertfile " + dir_.file ("server.pem") + "\nkeyfile " +
              dir_.file ("server.key") + "\n";
  if (!options_.acl.empty ()) {
    write_file (dir_, "acl", options_.acl);
    config += "acl_file " + dir_.file ("acl") + "\n";
  }
  if (options_.unbounded_queues)
    config += "max_queued_messages 0\nmax_inflight_messages 1000\nset_tcp_nodelay true\n";
  if (options_.tls && options_.client_certificates)
    config += "require_certificate true\n";
  if (options_.persistence)
    config += "persistence true\npersistence_location " + dir_.path () + "/\n";
  else
    config += "persistence false\n";
  // Comes last, after the settings chosen by the options; several extra lines need their own
  // newlines between them.
  config += options_.extra_config;
  write_file (dir_, "mosquitto.conf", config);
}

// Needs port_ to be set. The child stays in a local until it is known to run, so a failed start
// leaves process_ as it was, and the constructor's loop sees null and goes on.
void MosquittoBroker::start ()
{
  write_config ();
  auto process =
      std::make_unique<Child> (std::vector<std::string>{TEST_MOSQUITTO, "-c", dir_.file ("mosquitto.conf")});
  if (!process->err ().find (" running", deadline_in ())) {
    // Copied before the child is ended and destroyed, so that the exception can carry the broker's
    // own log.
    std::string transcript = process->err ().transcript ();
    (void) process->terminate ();
    throw std::runtime_error ("mosquitto did not start:\n" + transcript);
  }
  process_ = std::move (process);
}

// SIGKILL cannot be caught, so the broker gets no chance to save its state or say goodbye to
// clients, as in a crash. Needs a running process.
void MosquittoBroker::kill ()
{
  process_->signal (SIGKILL);
  (void) process_->wait_exit (deadline_in ());
  process_.reset ();
}

// Ends the broker in an orderly way, unlike kill(), and also needs a running process. The reset
// keeps the destructor from ending it a second time.
void MosquittoBroker::stop ()
{
  (void) process_->terminate ();
  process_.reset ();
}

} // namespace test_support
