/* The test cluster: nats-server nodes with configurations written for the test. */
#include "nats_cluster.h"
#include "broker.h"
#include "timeouts.h"

#include <mosquitto.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace test_support {

namespace {

/* One MQTT connection to the node: whether it was accepted within the wait. nats-server answers a
 * CONNECT only once the sessions' stream has a leader. */
bool mqtt_answers (int port, std::chrono::milliseconds wait)
{
  static std::atomic<int> serial{0};
  std::string id = "test-probe-" + std::to_string (getpid ()) + "-" + std::to_string (serial++);
  struct mosquitto *mosq = mosquitto_new (id.c_str (), true, nullptr);
  int accepted = -1;
  mosquitto_user_data_set (mosq, &accepted);
  mosquitto_connect_callback_set (
      mosq, [] (struct mosquitto *, void *data, int rc) { *static_cast<int *> (data) = rc; });
  bool answered = false;
  if (mosquitto_connect (mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) {
    const auto until = Clock::now () + wait;
    while (accepted < 0 && Clock::now () < until && mosquitto_loop (mosq, 50, 1) == MOSQ_ERR_SUCCESS)
      ;
    answered = accepted == 0;
    (void) mosquitto_disconnect (mosq);
    (void) mosquitto_loop (mosq, 0, 1);
  }
  mosquitto_destroy (mosq);
  return answered;
}

} // namespace

NatsCluster::NatsCluster (int nodes)
{
  if (dir_.path ().empty ())
    throw std::runtime_error ("no temporary directory");
  (void) mosquitto_lib_init ();
  nodes_.resize (nodes);
  for (int i = 0; i < nodes; i++) {
    nodes_[i].name = "n" + std::to_string (i + 1);
    nodes_[i].client_port = free_port ();
    nodes_[i].route_port = free_port ();
    nodes_[i].mqtt_port = free_port ();
  }
  for (int i = 0; i < nodes; i++)
    start (i);
  /* The first MQTT client makes the streams: with every node routed, on all of them. */
  if (!wait_until_serving (0, Clock::now () + std::chrono::milliseconds (scaled_ms (30000))))
    throw std::runtime_error ("the cluster does not serve MQTT:\n" + transcripts ());
}

NatsCluster::~NatsCluster ()
{
  for (int i = 0; i < size (); i++)
    if (running (i))
      kill (i);
}

void NatsCluster::write_config (int node)
{
  const Node &self = nodes_[node];
  std::string routes;
  for (const Node &other : nodes_)
    if (&other != &self)
      routes += std::string (routes.empty () ? "" : ", ") +
                "nats-route://127.0.0.1:" + std::to_string (other.route_port);
  std::string config =
      "server_name: " + self.name + "\n" + "listen: 127.0.0.1:" + std::to_string (self.client_port) + "\n" +
      "jetstream { store_dir: \"" + dir_.file (self.name.c_str ()) + "\" }\n" + "cluster {\n  name: test\n" +
      "  listen: 127.0.0.1:" + std::to_string (self.route_port) + "\n" + "  routes: [" + routes + "]\n}\n" +
      "mqtt {\n  listen: 127.0.0.1:" + std::to_string (self.mqtt_port) +
      "\n  stream_replicas: " + std::to_string (size ()) + "\n}\n";
  g_autoptr (GError) error = nullptr;
  std::string path = dir_.file ((self.name + ".conf").c_str ());
  if (!g_file_set_contents (path.c_str (), config.c_str (), static_cast<gssize> (config.size ()), &error))
    throw std::runtime_error ("cannot write " + path + ": " + error->message);
}

void NatsCluster::start (int node)
{
  write_config (node);
  auto process = std::make_unique<Child> (
      std::vector<std::string>{TEST_NATS_SERVER, "-c", dir_.file ((nodes_[node].name + ".conf").c_str ())});
  if (!process->err ().find ("Server is ready", deadline_in ())) {
    std::string transcript = process->err ().transcript ();
    (void) process->terminate ();
    throw std::runtime_error ("nats-server did not start:\n" + transcript);
  }
  nodes_[node].process = std::move (process);
}

void NatsCluster::kill (int node)
{
  nodes_[node].process->signal (SIGKILL);
  (void) nodes_[node].process->wait_exit (deadline_in ());
  nodes_[node].process.reset ();
}

bool NatsCluster::wait_until_serving (int node, Clock::time_point deadline)
{
  while (Clock::now () < deadline) {
    if (mqtt_answers (mqtt_port (node), std::chrono::milliseconds (scaled_ms (5000))))
      return true;
    /* The children's pipes drained meanwhile. */
    (void) LineStream::pump (Clock::now () + std::chrono::milliseconds (200));
  }
  return false;
}

std::string NatsCluster::transcripts () const
{
  std::string text;
  for (const Node &node : nodes_)
    if (node.process != nullptr)
      text += node.process->err ().transcript ();
  return text;
}

} // namespace test_support
