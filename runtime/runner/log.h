/* corvane-host's log: its own lines and GLib's log records, on stderr or in the journal, each after
 * the event records handed to their writer so far. */
#pragma once

#include <glib.h>

/* Makes the log writer below GLib's. */
void log_install ();

/* From now on records go to the journal (systemd connected stderr to it), else plain lines. */
void log_use_journal (bool journal);
/* The loaded plugin's path, a field of every journal record; must outlive the logging. */
void log_set_plugin (const char *path);

/* Hands the event records that wait to their writer (or writes them), so that they go out before
 * the log line that follows them, as a rule; FALSE with error when a write failed. It must not
 * log, nor wait for an output that takes nothing. */
typedef gboolean (*LogFlushFunc) (gpointer data, GError **error);
/* Every log line from the calling thread calls func first; a library's thread that logs leaves the
 * records alone. NULL: none. */
void log_set_flush_hook (LogFlushFunc func, gpointer data);

/* One line of the runner's own on stderr, or a journal record of the priority ("3" an error to "6"
 * information). */
void log_say (const char *priority, const char *text);
/* An error line, formatted. */
void log_fail (const char *format, ...) G_GNUC_PRINTF (1, 2);
