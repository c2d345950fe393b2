/* corvane-host's configuration: the settings of the file, the environment and the command line merged,
 * then worked out once into typed values, defaults filled in, for the runner to use. */
#pragma once

#include "event_producer.h"
#include "mqtt_config.h"
#include "options.h"

#include <optional>
#include <string>

/* Where the settings come from: the command line over the environment over the file. */
struct SettingsSource {
  HostSettings command_line;
  std::string config_path;
  bool config_named; /* a missing file is an error only when it was named */
};

SettingsSource settings_source_new (const HostSettings &command_line);

/* The settings from the file, the environment and the command line; the message names where a bad
 * value stands. */
gboolean settings_read (const SettingsSource &source, HostSettings &settings, GError **error);

/* Where the local event records go, and how they are written. */
struct OutputConfig {
  enum class To { StandardOutput, File, Nowhere };
  To to;
  std::string file; /* To::File */
  EventFormat format;
};

/* Where the records of output go, for messages: the file, or standard output. */
const char *output_config_name (const OutputConfig &output);

struct HostConfig {
  std::string plugin; /* absolute, so that the module loader does not search for it */
  BusKind bus;
  std::string bus_name; /* as given: system, session or the address */
  std::optional<int> radar_channel;
  int call_timeout_ms;
  OutputConfig output;
  std::optional<MqttConfig> mqtt; /* unset: no broker */
};

/* Everything but the broker: what a reload applies is worked out the same way as at start. */
HostConfig host_config_local (const HostSettings &settings);

/* The whole configuration; FALSE with a one-line message when the broker settings do not hold
 * together or the password file cannot be read. */
gboolean host_config_work_out (const HostSettings &settings, HostConfig &config, GError **error);
