/* corvane-host: loads a plugin, binds it to a D-Bus bus and the event output, and runs it until
 * SIGINT or SIGTERM; SIGHUP re-reads its configuration file. Here: the command line and the
 * configuration worked out, then the run handed over. */
#include "config.h"
#include "corvane_version.h"
#include "discovery_removal.h"
#include "log.h"
#include "options.h"
#include "runner.h"
#include "stop.h"
#include "systemd.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace {

/* What --mqtt-discovery-remove gives the brokers to take the clear: a few rounds of the list. */
constexpr guint kDiscoveryRemoveMs = 10000;

/* Descriptors 0 to 2 closed at start get /dev/null, so that nothing opened later lands there by
 * accident (a record written into the bus socket); says which were closed. */
std::array<bool, 3> fill_standard_descriptors ()
{
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl (fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    closed[fd] = true;
    int null = open ("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      (void) dup2 (null, fd);
      (void) close (null);
    }
  }
  return closed;
}

} // namespace

int main (int argc, char **argv)
{
  /* The command line in the environment's character set, which GLib converts to UTF-8 (without it,
   * in the C locale's ASCII, a non-ASCII prefix would be refused). Only the characters: numbers and
   * messages stay as everywhere. */
  (void) setlocale (LC_CTYPE, "");
  const std::array<bool, 3> closed = fill_standard_descriptors ();
  /* Before any thread exists: every thread inherits the mask, and the stop thread waits for them. */
  corvane_host_block_stop_signals ();
  g_autoptr (GError) error = nullptr;

  if (closed[STDERR_FILENO]) {
    if (!closed[STDOUT_FILENO])
      printf ("corvane-host: standard error is closed\n");
    return EXIT_FAILURE_RUNTIME;
  }

  log_install ();
  /* A reader that goes away must not kill us before the plugin has withdrawn its events. */
  signal (SIGPIPE, SIG_IGN);

  /* GLib's messages quote what they were given: each argument as messages show it. */
  const std::vector<std::string> given (argv + 1, argv + argc);
  HostSettings command_line;
  if (!host_settings_parse_args (&argc, &argv, command_line, &error)) {
    std::string message = error->message;
    for (const std::string &argument : given)
      message = message_with_value (message.c_str (), argument.c_str ());
    log_fail ("%s (see --help)", message.c_str ());
    return EXIT_BAD_OPTIONS;
  }
  if (argc > 1) {
    log_fail ("unexpected argument %s (see --help)", message_value (argv[1]).c_str ());
    return EXIT_BAD_OPTIONS;
  }
  if (command_line.version) {
    printf ("corvane-host %s\n", CORVANE_VERSION);
    return EXIT_OK;
  }
  SettingsSource source;
  HostSettings settings;
  if (!settings_source_new (command_line, source, &error) || !settings_read (source, settings, &error)) {
    log_fail ("%s", error->message);
    return EXIT_BAD_OPTIONS;
  }
  if (closed[STDOUT_FILENO] && !settings.output.has_value ()) {
    log_fail ("standard output is closed");
    return EXIT_FAILURE_RUNTIME;
  }
  log_use_journal (journal_is_stderr ());
  HostConfig config;
  if (!host_config_work_out (settings, config, &error)) {
    log_fail ("%s", error->message);
    return EXIT_BAD_OPTIONS;
  }
  if (command_line.mqtt_discovery_remove) {
    if (!config.mqtt.has_value () || config.mqtt->discovery_prefix.empty ()) {
      log_fail ("--mqtt-discovery-remove needs --mqtt and --mqtt-discovery (see --help)");
      return EXIT_BAD_OPTIONS;
    }
    return mqtt_discovery_remove (*config.mqtt, kDiscoveryRemoveMs) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
  }
  log_set_plugin (config.plugin.c_str ());
  return runner_run (source, settings, config);
}
