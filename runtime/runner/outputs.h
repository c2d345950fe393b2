/* corvane-host's local output of event records: standard output or a file, opened so that nothing
 * waits for a reader for good. */
#pragma once

#include "config.h"
#include "stop.h"

#include <gio/gio.h>

/* At start (append false, stop given) a file is begun anew; reopened on SIGHUP, it is appended to, so
 * that nothing is lost. TRUE with *stream, NULL for OutputConfig::To::Nowhere; FALSE when the output
 * cannot be opened (said) or a stop came first. */
gboolean output_open (const OutputConfig &output, bool append, const StopThread *stop,
                      GOutputStream **stream);

/* Whether output's file is no longer the one that stream writes to: moved away by a log rotation,
 * or removed. */
bool output_was_replaced (GOutputStream *stream, const OutputConfig &output);
