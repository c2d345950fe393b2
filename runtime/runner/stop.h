/* corvane-host's stop: SIGINT and SIGTERM answered on a thread of their own, so that a stop request
 * is seen whatever the main loop is blocked in (a call to a hung service). */
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <thread>

/* Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts from now on; call
 * first in main, before any thread exists. */
void corvane_host_block_stop_signals ();

class StopThread {
public:
  /* Starts waiting for SIGINT and SIGTERM. On the first one: calls() is cancelled and on_stop runs
   * on context (at high priority, so that a backlog of other sources waits); on a second one,
   * output() is cancelled: the records that the output has not taken are given up at once. */
  StopThread (GMainContext *context, GSourceFunc on_stop, gpointer data);
  ~StopThread ();
  StopThread (const StopThread &) = delete;
  StopThread &operator= (const StopThread &) = delete;

  bool requested () const { return requested_.load (); }
  GCancellable *calls () const { return calls_; }
  GCancellable *output () const { return output_; }

private:
  void run ();

  GMainContext *context_;
  GSourceFunc on_stop_;
  gpointer data_;
  GCancellable *calls_;
  GCancellable *output_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};
