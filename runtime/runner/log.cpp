/* corvane-host's log writer. */
#include "log.h"
#include "message_text.h"
#include "systemd.h"

#include <stdio.h>

namespace {

/* The journal's SYSLOG_IDENTIFIER, and how every plain line begins, the runner's own and GLib's
 * records alike (LEVEL: [domain: ] after it), so that one pattern finds all of them. */
#define LOG_IDENTIFIER "corvane-host"
constexpr char kLinePrefix[] = LOG_IDENTIFIER ": ";

/* Where log records go, and what flushes the records before them. */
struct LogState {
  bool journal = false;
  const char *plugin = nullptr;
  LogFlushFunc flush = nullptr;
  gpointer flush_data = nullptr;
  GThread *flush_thread = nullptr; /* the thread that writes the records */
} log_state;

const char *level_name (GLogLevelFlags level)
{
  if (level & G_LOG_LEVEL_ERROR)
    return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL)
    return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING)
    return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE)
    return "MESSAGE";
  if (level & G_LOG_LEVEL_INFO)
    return "INFO";
  return "DEBUG";
}

/* The flush hook, from its own thread only; FALSE with error when the records could not be written. */
gboolean flush_records (GError **error)
{
  if (log_state.flush == nullptr || g_thread_self () != log_state.flush_thread)
    return TRUE;
  return log_state.flush (log_state.flush_data, error);
}

/* Debug and info lines without a domain are the plugin's and always shown; those of libraries
 * follow G_MESSAGES_DEBUG as usual. */
GLogWriterOutput write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  const char *domain = nullptr;
  const char *message = nullptr;
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char *> (fields[i].value);
    else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      message = static_cast<const char *> (fields[i].value);
  }
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) && domain != nullptr &&
      g_log_writer_default_would_drop (level, domain))
    return G_LOG_WRITER_HANDLED;

  /* A failure is printed here, since logging it from inside the writer would recurse (and GLib
   * aborts on that). */
  g_autoptr (GError) error = nullptr;
  if (!flush_records (&error)) {
    g_autoptr (GString) failure = g_string_new (kLinePrefix);
    g_string_append (failure, "WARNING: Could not write event record: ");
    message_append_one_line (failure, error->message);
    g_string_append_c (failure, '\n');
    fputs (failure->str, stderr);
  }
  if (log_state.journal) {
    const GLogField extra[] = {
        {"SYSLOG_IDENTIFIER", LOG_IDENTIFIER, -1},
        {"CORVANE_PLUGIN", log_state.plugin != nullptr ? log_state.plugin : "", -1},
    };
    if (write_to_journal (level, fields, n_fields, extra, log_state.plugin != nullptr ? 2 : 1))
      return G_LOG_WRITER_HANDLED;
  }

  g_autoptr (GString) line = g_string_new (kLinePrefix);
  g_string_append_printf (line, "%s: ", level_name (level));
  if (domain != nullptr)
    g_string_append_printf (line, "%s: ", domain);
  message_append_one_line (line, message != nullptr ? message : "");
  g_string_append_c (line, '\n');
  fputs (line->str, stderr);
  fflush (stderr);
  return G_LOG_WRITER_HANDLED;
}

} // namespace

void log_install () { g_log_set_writer_func (write_log, nullptr, nullptr); }

void log_use_journal (bool journal) { log_state.journal = journal; }

void log_set_plugin (const char *path) { log_state.plugin = path; }

void log_set_flush_hook (LogFlushFunc func, gpointer data)
{
  log_state.flush = func;
  log_state.flush_data = data;
  log_state.flush_thread = func != nullptr ? g_thread_self () : nullptr;
}

void log_say (const char *priority, const char *text)
{
  g_autoptr (GError) error = nullptr;
  if (!flush_records (&error))
    g_warning ("Could not write event record: %s", error->message);
  if (log_state.journal) {
    const GLogField fields[] = {
        {"MESSAGE", text, -1},
        {"PRIORITY", priority, -1},
        {"SYSLOG_IDENTIFIER", LOG_IDENTIFIER, -1},
    };
    if (write_to_journal (G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS (fields), nullptr, 0))
      return;
  }
  /* Its text can hold values from the command line or the configuration file. */
  g_autoptr (GString) line = g_string_new (kLinePrefix);
  message_append_one_line (line, text);
  g_string_append_c (line, '\n');
  fputs (line->str, stderr);
  fflush (stderr);
}

void log_fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *text = g_strdup_vprintf (format, args);
  va_end (args);
  log_say ("3", text);
}
