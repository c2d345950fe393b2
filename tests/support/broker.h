/* A mosquitto broker of the test's own on 127.0.0.1 and a free port, started and stopped by pid,
 * with its configuration, certificates and password file in a scratch folder of its own. What
 * cannot be set up is a std::runtime_error. */
#pragma once

#include "child.h"
#include "scratch_dir.h"

#include <signal.h>

#include <memory>
#include <string>

namespace test_support {

struct BrokerOptions {
  bool tls = false;         /* a CA and a server certificate for 127.0.0.1, made now */
  bool persistence = false; /* retained messages saved on a clean stop and read back at start */
  std::string user;         /* with password: the only account; anonymous clients are refused */
  std::string password;
  /* Every message queued and in flight for a slow subscriber, and Nagle's delay off: a broker to
   * measure with, that drops nothing. */
  bool unbounded_queues = false;
  bool client_certificates = false; /* tls: clients must show a certificate of the CA */
  std::string acl{};                /* the access control list's text (mosquitto's acl_file); empty: none */
  /* Lines added to the configuration as they stand: limits such as max_packet_size or
   * max_inflight_messages (the receive maximum the broker grants). */
  std::string extra_config{};
};

class MosquittoBroker {
public:
  explicit MosquittoBroker (BrokerOptions options = {});
  ~MosquittoBroker ();
  MosquittoBroker (const MosquittoBroker &) = delete;
  MosquittoBroker &operator= (const MosquittoBroker &) = delete;

  int port () const { return port_; }
  /* The CA that signed the server certificate (tls), and one that did not. */
  std::string ca_file () const { return dir_.file ("ca.pem"); }
  std::string other_ca_file () const { return dir_.file ("other-ca.pem"); }
  /* A client certificate of the CA and its key (tls). */
  std::string client_cert_file () const { return dir_.file ("client.pem"); }
  std::string client_key_file () const { return dir_.file ("client.key"); }
  std::string dir () const { return dir_.path (); }

  /* SIGKILL by pid: nothing saved. */
  void kill ();
  /* SIGTERM by pid: a clean stop (persistence is written). */
  void stop ();
  /* Again, on the same port. */
  void start ();
  /* SIGSTOP and SIGCONT: a broker that keeps its connections but reads nothing. */
  void pause () { process_->signal (SIGSTOP); }
  void resume () { process_->signal (SIGCONT); }
  bool running () const { return process_ != nullptr; }
  LineStream &log () { return process_->err (); }

private:
  void write_config ();

  BrokerOptions options_;
  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> process_;
};

/* A port on 127.0.0.1 that nothing listens on just now. */
int free_port ();

} // namespace test_support
