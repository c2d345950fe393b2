/* The explicit removal of Home Assistant's device: one retained clear of its config, acknowledged. */
#include "discovery_removal.h"

#include "discovery.h"
#include "mqtt_link.h"

#include <algorithm>
#include <string>
#include <vector>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "mqtt"

namespace {

/* What the runner's status says while it runs. */
constexpr char kRunnerOnline[] = "online";

struct Removal {
  MqttLink *link = nullptr;
  std::string config_topic;
  std::string status_topic;
  int scan = 0;             /* the status being read, before anything is cleared */
  std::string status;       /* as the broker retains it */
  int mid = 0;              /* the clear's, once a connection has taken it */
  gboolean over = FALSE;    /* acknowledged or refused */
  gboolean done = FALSE;    /* acknowledged */
  gboolean running = FALSE; /* the runner says it is online: it would send the config again */
  std::string broker;
  std::vector<int> acks;
};

/* An id of its own: a broker drops the older of two connections with one id, which would take a
 * running runner's session away and have it send the config again once back. Within the 23 letters
 * and digits that every broker takes. */
std::string removal_client_id (const std::string &runner_client_id)
{
  const std::string text = "discovery-removal:" + runner_client_id;
  g_autofree char *hash = g_compute_checksum_for_string (G_CHECKSUM_SHA256, text.c_str (), -1);
  return "corvane" + std::string (hash, 16);
}

void clear_config (Removal *removal)
{
  std::string reason;
  switch (mqtt_link_publish (removal->link, removal->config_topic.c_str (), nullptr, true, &removal->mid,
                             &reason)) {
  case MqttPublish::TAKEN:
    mqtt_link_send (removal->link);
    if (!mqtt_link_wake_after (removal->link, 1))
      mqtt_link_take_acks (removal->link, removal->acks);
    break;
  case MqttPublish::GONE:
    removal->mid = 0; /* the next connection clears it */
    break;
  case MqttPublish::REFUSED:
    g_warning ("%s refuses to clear %s: %s", removal->broker.c_str (), removal->config_topic.c_str (),
               reason.c_str ());
    removal->over = TRUE;
    break;
  }
}

void on_link (const MqttLinkMessage &message, gpointer data)
{
  Removal *removal = static_cast<Removal *> (data);
  switch (message.note) {
  case MqttLinkNote::CONNECTED:
    removal->broker = message.broker;
    removal->status.clear ();
    removal->mid = 0;
    /* 0: the connection went already; the next one asks again. */
    removal->scan = mqtt_link_ask_retained (removal->link, removal->status_topic);
    break;
  case MqttLinkNote::RETAINED:
    if (message.text == removal->status_topic)
      removal->status = message.payload;
    break;
  case MqttLinkNote::SCANNED:
    if (message.mid != removal->scan || removal->scan == 0)
      break;
    removal->scan = 0;
    if (removal->status == kRunnerOnline) {
      removal->running = removal->over = TRUE;
      return;
    }
    clear_config (removal);
    break;
  case MqttLinkNote::LOST:
    removal->mid = removal->scan = 0; /* what it held went with it */
    break;
  case MqttLinkNote::ACKED:
    mqtt_link_take_acks (removal->link, removal->acks);
    if (!message.text.empty ()) {
      removal->over = TRUE; /* refused: the link said why */
      return;
    }
    break;
  default:
    break;
  }
  if (removal->mid != 0 &&
      std::find (removal->acks.begin (), removal->acks.end (), removal->mid) != removal->acks.end ())
    removal->over = removal->done = TRUE;
}

gboolean on_deadline (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

} // namespace

gboolean mqtt_discovery_remove (const MqttConfig &config, guint timeout_ms)
{
  g_autoptr (GMainContext) context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  Removal removal;
  removal.config_topic = mqtt_discovery_device (config.discovery_prefix, config.url.prefix,
                                                config.status_topic, "", "", config.qos)
                             .config_topic;
  removal.status_topic = config.status_topic;
  MqttConfig own = config;
  own.client_id = removal_client_id (config.client_id);
  g_autoptr (GError) error = nullptr;
  /* No will: this may run beside a runner (it then refuses), and a will of "offline" on the runner's
   * status, published as this ends uncleanly, would stay retained for a runner that is up. */
  removal.link = mqtt_link_new (own, "", nullptr, 1, on_link, &removal, &error);
  if (removal.link == nullptr) {
    g_warning ("cannot set up the MQTT connection: %s", error->message);
    g_main_context_pop_thread_default (context);
    return FALSE;
  }
  gboolean late = FALSE;
  GSource *deadline = g_timeout_source_new (timeout_ms);
  g_source_set_callback (deadline, on_deadline, &late, nullptr);
  g_source_attach (deadline, context);
  while (!removal.over && !late)
    g_main_context_iteration (context, TRUE);
  g_source_destroy (deadline);
  g_source_unref (deadline);

  if (removal.done)
    g_message ("cleared %s on %s: Home Assistant removes the device and its entities if it runs now "
               "(one that is down keeps them: delete the device on its page there)",
               removal.config_topic.c_str (), removal.broker.c_str ());
  else if (removal.running)
    g_warning ("%s is not cleared: the runner is running (%s says online on %s); stop it, then run this "
               "again (if none runs, that online is stale: start the runner and stop it once)",
               removal.config_topic.c_str (), removal.status_topic.c_str (), removal.broker.c_str ());
  else if (!removal.over)
    g_warning ("%s is not cleared: no broker acknowledged it within %u ms", removal.config_topic.c_str (),
               timeout_ms);
  const gboolean stopped = mqtt_link_stop (removal.link, FALSE);
  if (stopped)
    mqtt_link_free (removal.link);
  g_main_context_pop_thread_default (context);
  return removal.done;
}
