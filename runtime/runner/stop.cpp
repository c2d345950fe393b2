/* corvane-host's stop thread. */
#include "stop.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace {

sigset_t stop_signals ()
{
  sigset_t set;
  sigemptyset (&set);
  sigaddset (&set, SIGINT);
  sigaddset (&set, SIGTERM);
  return set;
}

} // namespace

void corvane_host_block_stop_signals ()
{
  sigset_t set = stop_signals ();
  pthread_sigmask (SIG_BLOCK, &set, nullptr);
}

StopThread::StopThread (GMainContext *context, GSourceFunc on_stop, gpointer data)
    : context_ (context != nullptr ? g_main_context_ref (context)
                                   : g_main_context_ref (g_main_context_default ())),
      on_stop_ (on_stop), data_ (data), calls_ (g_cancellable_new ()), output_ (g_cancellable_new ()),
      thread_ ([this] { run (); })
{
}

StopThread::~StopThread ()
{
  finished_ = true;
  /* The signal is blocked in every thread: it stays pending for this one, whose wait it ends. */
  pthread_kill (thread_.native_handle (), SIGTERM);
  thread_.join ();
  g_object_unref (calls_);
  g_object_unref (output_);
  g_main_context_unref (context_);
}

void StopThread::run ()
{
  const sigset_t set = stop_signals ();
  int signo = 0;
  while (sigwait (&set, &signo) == 0 && !finished_) {
    if (requested_.exchange (true))
      continue;
    g_cancellable_cancel (calls_);
    GSource *idle = g_idle_source_new ();
    g_source_set_priority (idle, G_PRIORITY_HIGH);
    g_source_set_callback (idle, on_stop_, data_, nullptr);
    g_source_attach (idle, context_);
    g_source_unref (idle);

    /* The withdrawals get until the deadline; a further signal or the end of the runner ends the
     * wait early. */
    gint64 deadline =
        g_get_monotonic_time () + CORVANE_HOST_STOP_OUTPUT_DEADLINE_MS * G_GINT64_CONSTANT (1000);
    for (gint64 left; !finished_ && (left = deadline - g_get_monotonic_time ()) > 0;) {
      struct timespec wait = {static_cast<time_t> (left / G_USEC_PER_SEC),
                              static_cast<long> (left % G_USEC_PER_SEC) * 1000};
      if (sigtimedwait (&set, nullptr, &wait) > 0)
        break;
    }
    if (finished_)
      return;
    g_cancellable_cancel (output_);
  }
}
