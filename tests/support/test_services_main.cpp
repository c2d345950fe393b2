/* test-services: the tests' private bus or MQTT broker for the scripts that need one (the
 * benchmarks): starts it, prints its address (bus) or port (broker) on a line, passes its log on to
 * standard error, and stops it by pid at SIGTERM or SIGINT; the kernel stops it if this program dies.
 *   test-services bus
 *   test-services broker [--unbounded-queues] [--receive-maximum N]
 * (N: the receive maximum the broker grants its clients, mosquitto's max_inflight_messages). */
#include "broker.h"
#include "private_bus.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

using namespace test_support;

namespace {

/* What the log held so far, and each line from now on. */
void pass_on (LineStream &log)
{
  fputs (log.text ().c_str (), stderr);
  log.on_line ([] (const std::string &line) { fprintf (stderr, "%s\n", line.c_str ()); });
}

/* Prints what a client needs, then serves until a stop signal. */
void serve (const std::string &what)
{
  printf ("%s\n", what.c_str ());
  fflush (stdout);
  g_autoptr (GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  auto quit = [] (gpointer data) -> gboolean {
    g_main_loop_quit (static_cast<GMainLoop *> (data));
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add (SIGTERM, quit, loop);
  guint interrupt = g_unix_signal_add (SIGINT, quit, loop);
  g_main_loop_run (loop);
  g_source_remove (term);
  g_source_remove (interrupt);
}

int usage ()
{
  fprintf (stderr, "usage: test-services bus | broker [--unbounded-queues] [--receive-maximum 1..65535]\n");
  return 2;
}

} // namespace

int main (int argc, char **argv)
{
  const std::string what = argc >= 2 ? argv[1] : "";
  try {
    if (what == "bus" && argc == 2) {
      PrivateBus bus;
      pass_on (bus.log ());
      serve (bus.address ());
      return 0;
    }
    if (what == "broker") {
      BrokerOptions options;
      for (int i = 2; i < argc; i++) {
        if (g_str_equal (argv[i], "--unbounded-queues")) {
          options.unbounded_queues = true;
        } else if (g_str_equal (argv[i], "--receive-maximum") && i + 1 < argc) {
          char *end = nullptr;
          long n = strtol (argv[++i], &end, 10);
          if (end == argv[i] || *end != '\0' || n < 1 || n > 65535)
            return usage ();
          /* After the queues' own line: mosquitto keeps the last value it reads. */
          options.extra_config += "max_inflight_messages " + std::to_string (n) + "\n";
        } else {
          return usage ();
        }
      }
      MosquittoBroker broker (options);
      pass_on (broker.log ());
      serve (std::to_string (broker.port ()));
      return 0;
    }
  } catch (const std::runtime_error &error) {
    fprintf (stderr, "test-services: %s\n", error.what ());
    return 1;
  }
  return usage ();
}
