/* corvane-host's configuration: the settings of the file, the environment and the command line merged,
 * then worked out once into typed values, defaults filled in, for the runner to use. */
#pragma once

#include "event_producer.h"
#include "mqtt_config.h"
#include "options.h"

#include <optional>
#include <string>

/* The variable that bounds, for the tests, what waits for the output: a number of bytes. */
#define CORVANE_HOST_QUEUE_BYTES_ENV "CORVANE_HOST_TEST_QUEUE_BYTES"

/* Where the settings come from: the command line over the environment over the file. */
struct SettingsSource {
  HostSettings command_line;
  HostSettings environment; /* read once, at start */
  std::string config_path;
  bool config_named; /* a missing file is an error only when it was named */
};

/* The command line, and the environment read and checked; FALSE with a message naming the variable
 * when one of it holds no value. */
gboolean settings_source_new (const HostSettings &command_line, SettingsSource &source, GError **error);

/* The settings from the file, the environment and the command line; the message names where a bad
 * value stands. *file_found (when given) says whether there was a file to read. */
gboolean settings_read (const SettingsSource &source, HostSettings &settings, GError **error,
                        bool *file_found = nullptr);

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
  gsize record_queue_bytes;       /* 0: the producer's own bound */
};

/* Everything but the broker: what a reload applies is worked out the same way as at start. */
HostConfig host_config_local (const HostSettings &settings);

/* The whole configuration; FALSE with a one-line message when the broker settings do not hold
 * together, give libmosquitto what it refuses, or the password file cannot be read. */
gboolean host_config_work_out (const HostSettings &settings, HostConfig &config, GError **error);
