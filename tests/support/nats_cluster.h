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
  /* Every node started, routed and serving MQTT (wait_until_serving), each one's MQTT state made. */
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
  /* What the node's monitoring says of the MQTT streams (leader, messages, last sequence, each
   * replica's lag) and of their consumers, and of its MQTT clients, for failure messages; why not,
   * when it does not answer. */
  std::string view (int node) const;
  /* Every node's log, the killed ones' too, with the times the nodes gave their lines (UTC, to the
   * microsecond, as g_get_real_time counts), from the first start on. */
  std::vector<std::pair<gint64, std::string>> timed_lines () const;

private:
  struct Node {
    std::string name;
    int client_port = 0;
    int route_port = 0;
    int mqtt_port = 0;
    int http_port = 0;
    std::unique_ptr<Child> process;
    /* Its lines from the runs before this one, with their times. */
    std::vector<std::pair<gint64, std::string>> earlier;
  };
  void write_config (int node);

  ScratchDir dir_;
  std::vector<Node> nodes_;
};

} // namespace test_support
