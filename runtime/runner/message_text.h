/* Text from outside (the command line, the configuration file, the bus) in the runner's messages,
 * kept on one line. */
#pragma once

#include <glib.h>

/* Appends text with C0 (but tab), DEL and C1 controls and the bytes that are not UTF-8 escaped
 * (\n, \r, \xNN, \u00NN), so that it stays on the line and reaches no terminal as a control sequence. */
void message_append_one_line (GString *line, const char *text);
