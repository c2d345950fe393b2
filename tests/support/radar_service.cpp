/* The programmable radar service of the tests, the soak driver and the benchmarks. */
#include "radar_service.h"

#include "bus.h"

namespace test_support {

namespace {

/* A late answer, sent from the service's thread when its time comes. */
struct LateAnswer {
  // Owned by the pending answer: sending it steals the pointer, so the later cleanup finds null
  // and releases only an invocation that was never answered.
  GDBusMethodInvocation *invocation;
  std::string method;
  // A copy taken when the answer is scheduled, so a set_state made during the wait does not change
  // it.
  std::vector<Reason> reasons;
  Reply reply;
};

} // namespace

// The loop is built from context_, so context_ has to stay declared before loop_. An early return
// leaves registration_ at 0 or thread_ unstarted, and stop () checks for both.
RadarService::RadarService (const std::string &address, std::vector<Reason> reasons)
    : connection_ (connect_bus (address)), context_ (g_main_context_new ()),
      loop_ (g_main_loop_new (context_, FALSE)), reasons_ (std::move (reasons))
{
  if (connection_ == nullptr)
    return;
  g_autoptr (GError) error = nullptr;
  /* Registered with the service's context as thread default: the calls are dispatched there. */
  g_main_context_push_thread_default (context_);
  registration_ = radar_service::register_object (connection_, on_method_call, this, &error);
  g_main_context_pop_thread_default (context_);
  if (registration_ == 0) {
    g_critical ("cannot serve %s: %s", radar_bus::kObjectPath, error->message);
    return;
  }
  // Started last, once the object is registered. Until the loop runs, incoming calls wait in the
  // context.
  thread_ = std::thread ([this] {
    g_main_context_push_thread_default (context_);
    g_main_loop_run (loop_);
    g_main_context_pop_thread_default (context_);
  });
}

RadarService::~RadarService ()
{
  // The serving thread must be joined before the connection, loop and context it uses are
  // released.
  stop ();
  if (connection_ != nullptr) {
    (void) g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
  }
  g_main_loop_unref (loop_);
  // Runs what closing the connection queued on this context, which no thread iterates any more.
  while (g_main_context_iteration (context_, FALSE))
    ;
  g_main_context_unref (context_);
}

void RadarService::stop ()
{
  // Unregistering comes first so that no new call is dispatched while the loop is being ended.
  if (registration_ != 0) {
    g_dbus_connection_unregister_object (connection_, registration_);
    registration_ = 0;
  }
  if (thread_.joinable ()) {
    g_main_context_invoke (
        context_,
        [] (gpointer loop) -> gboolean {
          g_main_loop_quit (static_cast<GMainLoop *> (loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join ();
  }
  /* A late answer not yet sent is dropped with its source. */
  while (g_main_context_iteration (context_, FALSE))
    ;
  // Releasing a held invocation sends no reply; its caller is left to its own timeout or to the
  // connection's closing.
  std::lock_guard<std::mutex> lock (mutex_);
  g_clear_object (&held_);
}

void RadarService::set_reply (Reply reply, Answer answer, int late_ms)
{
  std::lock_guard<std::mutex> lock (mutex_);
  reply_ = reply;
  answer_ = answer;
  late_ms_ = late_ms;
}

void RadarService::set_state (gint32 code, bool state)
{
  std::lock_guard<std::mutex> lock (mutex_);
  // No break after a match: if several reasons share the code, all of them change.
  for (Reason &reason : reasons_)
    if (reason.code == code)
      reason.state = state;
}

void RadarService::on_read (std::function<void ()> hook)
{
  std::lock_guard<std::mutex> lock (mutex_);
  read_hook_ = std::move (hook);
}

// Anything but primary ownership counts as failure, even when the bus reported no error, hence the
// fallback text in the critical.
bool RadarService::own ()
{
  g_autoptr (GError) error = nullptr;
  guint32 result = radar_service::request_name (connection_, &error);
  if (result == radar_service::kPrimaryOwner)
    return true;
  g_critical ("RequestName %s: %s", radar_bus::kServiceName,
              error != nullptr ? error->message : "not made the primary owner");
  return false;
}

bool RadarService::release ()
{
  g_autoptr (GError) error = nullptr;
  guint32 result = radar_service::release_name (connection_, &error);
  if (result == radar_service::kReleased)
    return true;
  g_critical ("ReleaseName %s: %s", radar_bus::kServiceName, error != nullptr ? error->message : "not ours");
  return false;
}

bool RadarService::emit (gint32 code, const char *name, bool state, bool wait_routed)
{
  g_autoptr (GError) error = nullptr;
  if (!radar_service::emit_failure (connection_, code, name, state, &error)) {
    g_critical ("cannot emit %s: %s", radar_bus::kFailureSignal, error->message);
    return false;
  }
  // The barrier is reached only after a successful emission; with wait_routed false the result
  // says only that the emission was accepted.
  return !wait_routed || bus_barrier (connection_);
}

int RadarService::reads () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return reads_;
}

GVariant *RadarService::status () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  // Sinking turns a floating variant into a full reference, which the caller must unref.
  return g_variant_ref_sink (radar_service::failure_status (reasons_));
}

void RadarService::on_method_call (GDBusConnection *connection, const char *, const char *, const char *,
                                   const char *method, GVariant *, GDBusMethodInvocation *invocation,
                                   gpointer user_data)
{
  auto *self = static_cast<RadarService *> (user_data);
  std::unique_lock<std::mutex> lock (self->mutex_);
  // Counted on arrival, so a read that is late or never answered counts too.
  self->reads_++;
  std::function<void ()> hook = self->read_hook_;
  // The hook runs with mutex_ held here, so it must not call set_reply, set_state, on_read, reads
  // or status, which lock the same non-recursive mutex.
  if (hook && self->answer_ != Answer::kAtOnce)
    hook ();
  // Copied under the lock, so that answering can go on without it while the test's thread changes
  // the settings.
  std::vector<Reason> reasons = self->reasons_;
  Reply reply = self->reply_;
  Answer answer = self->answer_;
  int late_ms = self->late_ms_;
  switch (answer) {
  case Answer::kLate:
    // answer_late takes the mutex itself, so it must be free by then.
    lock.unlock ();
    self->answer_late (invocation, method, late_ms);
    return;
  case Answer::kNever:
    // One slot only: a second unanswered read releases the first and takes its place.
    g_clear_object (&self->held_);
    self->held_ = invocation; /* the call's reference, dropped unanswered with the service */
    return;
  case Answer::kLeaveInstead:
    g_clear_object (&self->held_);
    self->held_ = invocation;
    lock.unlock ();
    g_dbus_connection_close (connection, nullptr, nullptr, nullptr);
    return;
  // Reply and release travel on the same connection in this order, so the bus handles the answer
  // before the name goes.
  case Answer::kLeaveAfter:
    lock.unlock ();
    radar_service::answer_properties_call (invocation, method, reasons, reply);
    (void) self->release ();
    return;
  case Answer::kAtOnce:
    lock.unlock ();
    radar_service::answer_properties_call (invocation, method, reasons, reply);
    if (hook)
      hook ();
    return;
  }
}

void RadarService::answer_late (GDBusMethodInvocation *invocation, const char *method, int late_ms)
{
  // late_ms must not be negative: -1 cast to guint is 4294967295 ms, a wait of about 49 days.
  GSource *source = g_timeout_source_new (static_cast<guint> (late_ms));
  std::lock_guard<std::mutex> lock (mutex_);
  g_source_set_callback (
      source,
      [] (gpointer data) -> gboolean {
        auto *late = static_cast<LateAnswer *> (data);
        radar_service::answer_properties_call (g_steal_pointer (&late->invocation), late->method.c_str (),
                                               late->reasons, late->reply);
        return G_SOURCE_REMOVE;
      },
      new LateAnswer{invocation, method, reasons_, reply_},
      [] (gpointer data) {
        // Runs whenever the source is destroyed, after it has fired or when the context is freed
        // with it still pending.
        auto *late = static_cast<LateAnswer *> (data);
        g_clear_object (&late->invocation); /* dropped unanswered */
        delete late;
      });
  g_source_attach (source, context_);
  // The context now holds the only reference, so the source lives until it fires or the context
  // goes.
  g_source_unref (source);
}

} // namespace test_support
