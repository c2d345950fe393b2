/* A broker cluster of the test's own: nats-server nodes on 127.0.0.1 and free ports, each with its
 * server name, JetStream (its store in a scratch folder of the cluster's), an MQTT listener and
 * routes to the others; each started, killed and started again by pid. The MQTT state (sessions,
 * retained messages) lives in JetStream streams kept on every node. What cannot be set up is a
 * std::runtime_error. */
#pragma once

#include "child.h"
#include "scratch_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class NatsCluster {
public:
  /* Every node started, routed and serving MQTT (wait_until_serving). */
  explicit NatsCluster (int nodes = 3);
  ~NatsCluster ();
  NatsCluster (const NatsCluster &) = delete;
  NatsCluster &operator= (const NatsCluster &) = delete;

  int size () const { return static_cast<int> (nodes_.size ()); }
  int mqtt_port (int node) const { return nodes_[node].mqtt_port; }
  /* SIGKILL by pid: the node's connections drop at once, its streams' copies stay on disk. */
  void kill (int node);
  /* Again, on the same ports and store; once it is ready. */
  void start (int node);
  bool running (int node) const { return nodes_[node].process != nullptr; }
  LineStream &log (int node) { return nodes_[node].process->err (); }
  /* Until an MQTT client of the node gets an answer: JetStream has its leaders. False at the
   * deadline. */
  bool wait_until_serving (int node, Clock::time_point deadline);
  /* Every running node's log, for failure messages. */
  std::string transcripts () const;

private:
  struct Node {
    std::string name;
    int client_port = 0;
    int route_port = 0;
    int mqtt_port = 0;
    std::unique_ptr<Child> process;
  };
  void write_config (int node);

  ScratchDir dir_;
  std::vector<Node> nodes_;
};

} // namespace test_support
