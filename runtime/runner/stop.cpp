/* corvane-host's stop thread. */
#include "stop.h"

#include <pthread.h>
#include <signal.h>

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
    if (requested_.exchange (true)) {
      g_cancellable_cancel (output_);
      continue;
    }
    g_cancellable_cancel (calls_);
    GSource *idle = g_idle_source_new ();
    g_source_set_priority (idle, G_PRIORITY_HIGH);
    g_source_set_callback (idle, on_stop_, data_, nullptr);
    g_source_attach (idle, context_);
    g_source_unref (idle);
  }
}
