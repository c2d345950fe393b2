/* A mosquitto broker of the test's own on 127.0.0.1 and a free port, started and stopped by pid, and
 * a consumer connection that keeps what a subscriber to a prefix sees. */
#pragma once

#include "harness.h"

#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace e2e {

struct BrokerOptions {
  bool tls = false;         /* a CA and a server certificate for 127.0.0.1, made now */
  bool persistence = false; /* retained messages saved on a clean stop and read back at start */
  std::string user;         /* with password: the only account; anonymous clients are refused */
  std::string password;
};

class MosquittoBroker {
public:
  explicit MosquittoBroker (BrokerOptions options = {});
  ~MosquittoBroker ();
  MosquittoBroker (const MosquittoBroker &) = delete;
  MosquittoBroker &operator= (const MosquittoBroker &) = delete;

  int port () const { return port_; }
  /* The CA that signed the server certificate (tls), and one that did not. */
  std::string ca_file () const { return dir_ + "/ca.pem"; }
  std::string other_ca_file () const { return dir_ + "/other-ca.pem"; }
  std::string dir () const { return dir_; }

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
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Child> process_;
};

struct ConsumerOptions {
  std::string ca_file; /* TLS against this CA */
  std::string user;
  std::string password;
};

/* Subscribes to PREFIX/# and keeps every topic's latest payload, as a subscriber sees it: the
 * retained state first, then what comes; an empty message removes the topic. */
class MqttConsumer {
public:
  MqttConsumer (int port, const std::string &prefix, ConsumerOptions options = {});
  ~MqttConsumer ();
  MqttConsumer (const MqttConsumer &) = delete;
  MqttConsumer &operator= (const MqttConsumer &) = delete;

  /* Processes what comes (and drains the children's pipes) until done () or the deadline. */
  bool wait_until (const std::function<bool ()> &done, Clock::time_point deadline);
  const std::map<std::string, std::string> &topics () const { return topics_; }
  /* Every topic with its payload rendered "PropertyOperation Source items | Data items", sorted. */
  std::map<std::string, std::string> rendered () const;
  /* How many messages arrived for the topic, empty ones included. */
  int messages_for (const std::string &topic) const;

private:
  static void on_message (struct mosquitto *, void *data, const struct mosquitto_message *message);

  struct mosquitto *mosq_ = nullptr;
  std::string sync_topic_;
  bool synced_ = false;
  std::map<std::string, std::string> topics_;
  std::map<std::string, int> counts_;
};

/* "Initialized channel=1 | reason=3 disruption=true"; the payload itself when it is not an event. */
std::string render_payload (const std::string &payload);

/* A port on 127.0.0.1 that nothing listens on just now. */
int free_port ();

} // namespace e2e
