/* corvane-host's run: the plugin bound to its bus and the event output until SIGINT or SIGTERM,
 * snapshots on SIGUSR1 and reloads on SIGHUP. */
#pragma once

#include "config.h"

enum ExitCode { EXIT_OK = 0, EXIT_FAILURE_RUNTIME = 1, EXIT_BAD_OPTIONS = 2 };

/* Runs the plugin of config; settings are those it was worked out from, which a reload compares
 * with the file's anew. The exit code. */
int runner_run (const SettingsSource &source, const HostSettings &settings, const HostConfig &config);
