/* Home Assistant's device removed for good, at the user's word (a package removed, a device taken
 * out of service): its retained discovery config is cleared, which is how Home Assistant is told
 * that the device and its entities are gone. The runner itself never clears it: a stop, a restart
 * and a lost radar service leave the device in place, shown unavailable. */
#pragma once

#include "mqtt_config.h"

#include <glib.h>

/* Connects to the brokers of config in turn with a client id of its own, clears the config under
 * its discovery prefix and waits for the broker to acknowledge that, for at most timeout_ms; one
 * line says what became of it. TRUE once a broker has it. Refuses while the runner's retained
 * status says online: a running runner would send the config again. Runs a main context of its
 * own. */
gboolean mqtt_discovery_remove (const MqttConfig &config, guint timeout_ms);
