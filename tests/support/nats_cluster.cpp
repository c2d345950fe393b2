/* The test cluster: nats-server nodes with configurations written for the test. */
#include "nats_cluster.h"
#include "broker.h"
#include "timeouts.h"

#include <json-glib/json-glib.h>
#include <mosquitto.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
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
    /* The nodes' pipes drained meanwhile: a node whose log cannot be written stalls, its Raft too. */
    for (int rc = MOSQ_ERR_SUCCESS; accepted < 0 && Clock::now () < until && rc == MOSQ_ERR_SUCCESS;) {
      (void) LineStream::pump (std::min (until, Clock::now () + std::chrono::milliseconds (50)),
                               mosquitto_socket (mosq));
      rc = mosquitto_loop (mosq, 0, 1);
    }
    answered = accepted == 0;
    (void) mosquitto_disconnect (mosq);
    (void) mosquitto_loop (mosq, 0, 1);
  }
  mosquitto_destroy (mosq);
  return answered;
}

/* A node's lines but the routes' traces, each with the time the node gave it ("[pid] 2026/12/30 19:31:15.123456 [INF] ..."),
 * else the time the test read it; named. */
std::vector<std::pair<gint64, std::string>> timed_of (const std::string &name, const LineStream &log)
{
  std::vector<std::pair<gint64, std::string>> lines;
  for (auto &[arrival, line] : log.timed_lines ()) {
    /* Of the protocol traced, the MQTT clients' only, and not the probes': the rest would drown
     * it. */
    if (line.find ("[TRC]") != std::string::npos &&
        (line.find (" - mid:") == std::string::npos || line.find (" - \"test-probe-") != std::string::npos))
      continue;
    gint64 at = arrival;
    int year, month, day, hour, minute;
    double second;
    size_t stamp = line.find ("] ");
    if (stamp != std::string::npos && sscanf (line.c_str () + stamp + 2, "%d/%d/%d %d:%d:%lf", &year, &month,
                                              &day, &hour, &minute, &second) == 6) {
      g_autoptr (GDateTime) time = g_date_time_new_utc (year, month, day, hour, minute, second);
      if (time != nullptr)
        at = g_date_time_to_unix (time) * G_USEC_PER_SEC + g_date_time_get_microsecond (time);
    }
    lines.emplace_back (at, name + ": " + line);
  }
  return lines;
}

/* The body of an HTTP GET of path at the loopback port, or why there is none. */
std::string http_get (int port, const std::string &path)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  address.sin_port = htons (static_cast<uint16_t> (port));
  if (fd < 0 || connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0) {
    if (fd >= 0)
      close (fd);
    return "(no monitoring connection)";
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void) !write (fd, request.data (), request.size ());
  std::string response;
  char buffer[65536];
  for (pollfd poller{fd, POLLIN, 0}; poll (&poller, 1, scaled_ms (2000)) > 0;) {
    ssize_t count = read (fd, buffer, sizeof buffer);
    if (count <= 0)
      break;
    response.append (buffer, static_cast<size_t> (count));
  }
  close (fd);
  size_t body = response.find ("\r\n\r\n");
  return body == std::string::npos ? "(no monitoring answer)" : response.substr (body + 4);
}

std::string member_text (JsonObject *object, const char *name)
{
  if (object == nullptr || !json_object_has_member (object, name))
    return "-";
  JsonNode *node = json_object_get_member (object, name);
  if (!JSON_NODE_HOLDS_VALUE (node))
    return "?";
  if (json_node_get_value_type (node) == G_TYPE_STRING)
    return json_node_get_string (node);
  if (json_node_get_value_type (node) == G_TYPE_BOOLEAN)
    return json_node_get_boolean (node) ? "true" : "false";
  return std::to_string (json_node_get_int (node));
}

JsonObject *object_member (JsonObject *object, const char *name)
{
  return object != nullptr && json_object_has_member (object, name)
             ? json_object_get_object_member (object, name)
             : nullptr;
}

JsonArray *array_member (JsonObject *object, const char *name)
{
  return object != nullptr && json_object_has_member (object, name) &&
                 JSON_NODE_HOLDS_ARRAY (json_object_get_member (object, name))
             ? json_object_get_array_member (object, name)
             : nullptr;
}

/* "leader n2, replicas n1 (current, lag 0) ..." of a stream's or consumer's cluster member. */
std::string cluster_text (JsonObject *cluster)
{
  std::string text = "leader " + member_text (cluster, "leader");
  JsonArray *replicas = array_member (cluster, "replicas");
  for (guint i = 0; replicas != nullptr && i < json_array_get_length (replicas); i++) {
    JsonObject *replica = json_array_get_object_element (replicas, i);
    text += ", " + member_text (replica, "name") + " (current " + member_text (replica, "current") +
            ", lag " + member_text (replica, "lag") + ", active " + member_text (replica, "active") + " ns)";
  }
  return text;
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
    nodes_[i].http_port = free_port ();
  }
  /* A free port may be taken before the node binds it. The ports that no other node's
   * configuration names are picked again; a route port is not. */
  for (int i = 0; i < nodes; i++)
    for (int attempt = 1;; attempt++) {
      try {
        start (i);
        break;
      } catch (const std::runtime_error &error) {
        if (attempt == 3 || std::string (error.what ()).find ("address already in use") == std::string::npos)
          throw;
        nodes_[i].client_port = free_port ();
        nodes_[i].mqtt_port = free_port ();
        nodes_[i].http_port = free_port ();
      }
    }
  /* The first MQTT client makes the streams: with every node routed, on all of them. A node's
   * first MQTT client also makes the node's own consumer of the retained messages, which a node
   * of a fleet has long had: made now, while the cluster is whole, not after a node is lost. */
  for (int i = 0; i < nodes; i++)
    if (!wait_until_serving (i, Clock::now () + std::chrono::milliseconds (scaled_ms (30000))))
      throw std::runtime_error ("the cluster does not serve MQTT on " + nodes_[i].name + ":\n" +
                                transcripts ());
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
  /* The client connections' protocol (each MQTT PUBLISH, PUBACK and CONNACK) and the sessions'
   * comings and goings, timed to the microsecond: what a failure message needs. */
  std::string config =
      "debug: true\ntrace: true\nlogtime: true\nhttp: 127.0.0.1:" + std::to_string (self.http_port) + "\n" +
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
  /* Its log's times in UTC, which timed_lines reads. */
  auto process = std::make_unique<Child> (
      std::vector<std::string>{TEST_NATS_SERVER, "-c", dir_.file ((nodes_[node].name + ".conf").c_str ())},
      std::vector<std::string>{"TZ=UTC"});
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
  auto lines = timed_of (nodes_[node].name, nodes_[node].process->err ());
  nodes_[node].earlier.insert (nodes_[node].earlier.end (), lines.begin (), lines.end ());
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

std::string NatsCluster::view (int node) const
{
  std::string text = nodes_[node].name + " (MQTT port " + std::to_string (mqtt_port (node)) + "):\n";
  if (!running (node))
    return text + "  not running\n";
  const std::string jsz = http_get (nodes_[node].http_port, "/jsz?accounts=true&streams=true&consumers=true");
  g_autoptr (JsonNode) root = json_from_string (jsz.c_str (), nullptr);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return text + "  jsz: " + jsz + "\n";
  JsonObject *top = json_node_get_object (root);
  text += "  meta leader " + cluster_text (object_member (top, "meta_cluster")) + "\n";
  JsonArray *accounts = array_member (top, "account_details");
  for (guint a = 0; accounts != nullptr && a < json_array_get_length (accounts); a++) {
    JsonArray *streams = array_member (json_array_get_object_element (accounts, a), "stream_detail");
    for (guint i = 0; streams != nullptr && i < json_array_get_length (streams); i++) {
      JsonObject *stream = json_array_get_object_element (streams, i);
      JsonObject *state = object_member (stream, "state");
      text += "  stream " + member_text (stream, "name") + ": " + member_text (state, "messages") +
              " messages, last " + member_text (state, "last_seq") + "; " +
              cluster_text (object_member (stream, "cluster")) + "\n";
      JsonArray *consumers = array_member (stream, "consumer_detail");
      for (guint c = 0; consumers != nullptr && c < json_array_get_length (consumers); c++) {
        JsonObject *consumer = json_array_get_object_element (consumers, c);
        text += "    consumer " + member_text (consumer, "name") + ": delivered " +
                member_text (object_member (consumer, "delivered"), "stream_seq") + ", pending " +
                member_text (consumer, "num_pending") + "; " +
                cluster_text (object_member (consumer, "cluster")) + "\n";
      }
    }
  }
  const std::string connz = http_get (nodes_[node].http_port, "/connz?state=all&mqtt_client=");
  g_autoptr (JsonNode) connections_root = json_from_string (connz.c_str (), nullptr);
  JsonArray *connections = connections_root != nullptr && JSON_NODE_HOLDS_OBJECT (connections_root)
                               ? array_member (json_node_get_object (connections_root), "connections")
                               : nullptr;
  for (guint i = 0; connections != nullptr && i < json_array_get_length (connections); i++) {
    JsonObject *connection = json_array_get_object_element (connections, i);
    if (member_text (connection, "mqtt_client") == "-")
      continue;
    text += "  MQTT client " + member_text (connection, "mqtt_client") + ": started " +
            member_text (connection, "start") + ", stopped " + member_text (connection, "stop") + " (" +
            member_text (connection, "reason") + ")\n";
  }
  return text;
}

std::vector<std::pair<gint64, std::string>> NatsCluster::timed_lines () const
{
  std::vector<std::pair<gint64, std::string>> lines;
  for (const Node &node : nodes_) {
    lines.insert (lines.end (), node.earlier.begin (), node.earlier.end ());
    if (node.process != nullptr) {
      auto current = timed_of (node.name, node.process->err ());
      lines.insert (lines.end (), current.begin (), current.end ());
    }
  }
  return lines;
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
