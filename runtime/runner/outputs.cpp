/* Opening corvane-host's output and telling a rotated file. */
#include "outputs.h"
#include "log.h"

#include <gio/gunixoutputstream.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

/* Nothing here or later waits for a reader for good: a FIFO is opened without blocking and, at start
 * (stop given), its reader is waited for where a stop request is seen; a pipe, FIFO or terminal on
 * standard output is written through a non-blocking open file description of our own (the shell's
 * stays as it was), a socket with writes that do not wait (the event library's writer sends with
 * MSG_DONTWAIT). NULL when the output cannot be opened or a stop came first. */
GOutputStream *open_stream (const OutputConfig &output, bool append, const StopThread *stop)
{
  if (output.to == OutputConfig::To::StandardOutput) {
    GStatBuf standard;
    if (fstat (STDOUT_FILENO, &standard) == 0 &&
        (S_ISFIFO (standard.st_mode) || S_ISCHR (standard.st_mode))) {
      int own = g_open ("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
      if (own >= 0)
        return g_unix_output_stream_new (own, TRUE);
    }
    return g_unix_output_stream_new (STDOUT_FILENO, FALSE);
  }
  const char *path = output.file.c_str ();
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = g_open (path, flags, 0644);
  for (bool told = false; fd < 0 && errno == ENXIO && stop != nullptr && !stop->requested ();) {
    if (!told) {
      g_autofree char *text = g_strdup_printf ("waiting for a reader of %s", message_value (path).c_str ());
      log_say ("5", text);
      told = true;
    }
    g_usleep (20 * 1000);
    fd = g_open (path, flags, 0644);
  }
  if (fd < 0) {
    int saved = errno;
    if (stop == nullptr || !stop->requested ())
      log_fail ("cannot open %s: %s", message_value (path).c_str (), g_strerror (saved));
    return nullptr;
  }
  return g_unix_output_stream_new (fd, TRUE);
}

} // namespace

gboolean output_open (const OutputConfig &output, bool append, const StopThread *stop, GOutputStream **stream)
{
  *stream = nullptr;
  if (output.to == OutputConfig::To::Nowhere)
    return TRUE;
  *stream = open_stream (output, append, stop);
  return *stream != nullptr;
}

bool output_was_replaced (GOutputStream *stream, const OutputConfig &output)
{
  GStatBuf named, open;
  if (output.to != OutputConfig::To::File || stream == nullptr || !G_IS_UNIX_OUTPUT_STREAM (stream))
    return false;
  if (g_stat (output.file.c_str (), &named) != 0)
    return true;
  if (fstat (g_unix_output_stream_get_fd (G_UNIX_OUTPUT_STREAM (stream)), &open) != 0)
    return true;
  return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}
