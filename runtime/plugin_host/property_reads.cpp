/* Property reads: an owner that let a read time out is not asked again until its hold-off ends. */
#include "property_reads.h"

GVariant *property_read (Channel *channel, GVariant *parameters, GError **error)
{
  CorvaneHost *host = channel->state->host;
  if (channel->owner == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "%s is not on the bus",
                 channel->service_name.c_str ());
    return nullptr;
  }
  /* An owner that let a read time out costs one timeout, not one per start-up. */
  gint64 now = g_get_monotonic_time ();
  if (now < channel->hung_until) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                 "%s (%s) did not answer the last read; not asked again for %" G_GINT64_FORMAT " ms",
                 channel->service_name.c_str (), channel->owner, (channel->hung_until - now) / 1000);
    return nullptr;
  }
  /* No reply type: the caller checks the reply itself. */
  g_autoptr (GError) local = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      host->connection, channel->owner, channel->object_path.c_str (), channel->properties_interface.c_str (),
      "Get", parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, host->call_timeout_ms, host->cancellable,
      &local);
  if (reply != nullptr)
    channel_forget_hang (channel);
  else if (g_error_matches (local, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    gint64 first = MAX (host->call_timeout_ms, 1) * G_GINT64_CONSTANT (1000);
    channel->hung_hold_off_us =
        channel->hung_hold_off_us == 0
            ? first
            : MIN (channel->hung_hold_off_us * 2, CORVANE_HOST_RETRY_MAX_MS * G_GINT64_CONSTANT (1000));
    channel->hung_until = g_get_monotonic_time () + channel->hung_hold_off_us;
  }
  if (local != nullptr)
    g_propagate_error (error, g_steal_pointer (&local));
  return reply;
}

void channel_forget_hang (Channel *channel)
{
  channel->hung_until = 0;
  channel->hung_hold_off_us = 0;
}
