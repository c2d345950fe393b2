/* Writes corvane-host's manual pages and its configuration file from the option table, so that they
 * say what --help says: "corvane-host-doc TEMPLATE OUTPUT" fills a page's @...@ places,
 * "corvane-host-doc --conf OUTPUT" writes the commented configuration file. */
#include "options.h"
#include "corvane_version.h"

#include <glib.h>

#include <stdio.h>

#include <string>

namespace {

/* Text as roff: hyphens as minus signs where options are named, backslashes kept, no line starting a
 * request. */
std::string roff (const std::string &text)
{
  // Escapes character by character: "a-b" becomes "a\-b", and a backslash becomes "\e", which
  // prints as one.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A dot or an apostrophe at the start of a line would make roff read a request; "\&" prints
  // nothing but moves it off the first column. Only the start of the text is checked, so a text
  // should be a single line.
  if (!out.empty () && (out[0] == '.' || out[0] == '\''))
    out.insert (0, "\\&");
  return out;
}

std::string reload_text (const OptionRow &row)
{
  return row.reload != OnReload::NeedsRestart ? "SIGHUP applies a change at once."
                                              : "A change needs a restart.";
}

// Gives one tagged paragraph per row, each ending in a newline. The full stops are added here, so
// the help texts in the table should not end in one.
std::string option_list ()
{
  std::string out;
  for (const OptionRow &row : host_options ()) {
    out += ".TP\n\\fB\\-\\-" + roff (row.name) + "\\fR";
    // A row without a value name is shown as a bare switch.
    if (row.value_name != nullptr)
      out += "=\\fI" + roff (row.value_name) + "\\fR";
    out += "\n" + roff (row.help) + ".";
    if (row.default_text != nullptr)
      out += " Default: " + roff (row.default_text) + ".";
    // A row without a group can be given on the command line only, so no key is named for it.
    if (row.group != nullptr)
      out += " In the configuration file: \\fB[" + roff (row.group) + "] " + roff (row.key) + "\\fR.";
    out += "\n";
  }
  return out;
}

// Walks the groups on the outside and all rows on the inside, so keys come out under their group
// whatever the order of the table.
std::string key_list ()
{
  std::string out;
  for (const char *const *group = host_option_groups (); *group != nullptr; group++) {
    out += ".SS [" + roff (*group) + "]\n";
    for (const OptionRow &row : host_options ()) {
      // g_strcmp0 takes null, so rows without a group match none and are skipped.
      if (g_strcmp0 (row.group, *group) != 0)
        continue;
      // Key and value name are used unchecked: every row that has a group must have both.
      out += ".TP\n\\fB" + roff (row.key) + "=\\fR\\fI" + roff (row.value_name) + "\\fR\n" + roff (row.help) +
             ".";
      if (row.default_text != nullptr)
        out += " Default: " + roff (row.default_text) + ".";
      out += " On the command line: \\fB\\-\\-" + roff (row.name) + "\\fR. " + reload_text (row) + "\n";
    }
  }
  return out;
}

std::string signal_list ()
{
  std::string out;
  for (const SignalRow &signal : host_signals ())
    out += ".TP\n.B " + roff (signal.name) + "\n" + roff (signal.meaning) + ".\n";
  return out;
}

// The result is plain text, so nothing goes through roff here. Every key line is commented out, so
// the file as written sets nothing and the built-in defaults stay in force.
std::string conf_file ()
{
  std::string out =
      "# corvane-host's settings; see corvane-host.conf(5). Each key shows its default;\n"
      "# the command line overrides any of them. After a change: systemctl reload corvane-host\n";
  for (const char *const *group = host_option_groups (); *group != nullptr; group++) {
    out += std::string ("\n[") + *group + "]\n";
    for (const OptionRow &row : host_options ()) {
      if (g_strcmp0 (row.group, *group) != 0)
        continue;
      out += std::string ("# ") + row.help + " (--" + row.name + "). " + reload_text (row) + "\n";
      // A default that is a real value is shown ready to uncomment, as "#key=5". Any other is
      // described in words on a line of its own, above an empty "#key=". Rows marked as having a
      // value must have a default text.
      if (row.default_is_value)
        out += std::string ("#") + row.key + "=" + row.default_text + "\n";
      else
        out += std::string ("# Default: ") + (row.default_text != nullptr ? row.default_text : "unset") +
               "\n#" + row.key + "=\n";
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a place inside it is not filled again by the
// same call and the loop ends. Putting "bcd" for "@A@" in "x@A@y" resumes at 1 + 3 = 4, the "y".
// The place must not be empty.
void replace (std::string &text, const std::string &place, const std::string &with)
{
  for (size_t at = text.find (place); at != std::string::npos; at = text.find (place, at + with.size ()))
    text.replace (at, place.size (), with);
}

} // namespace

int main (int argc, char **argv)
{
  g_autoptr (GError) error = nullptr;
  std::string text;
  if (argc == 3 && g_str_equal (argv[1], "--conf")) {
    text = conf_file ();
  } else if (argc == 3) {
    g_autofree char *page = nullptr;
    if (!g_file_get_contents (argv[1], &page, nullptr, &error)) {
      fprintf (stderr, "corvane-host-doc: %s\n", error->message);
      return 1;
    }
    text = page;
    replace (text, "@VERSION@", CORVANE_VERSION);
    replace (text, "@DEFAULT_CONFIG@", roff (CORVANE_DEFAULT_CONFIG));
    replace (text, "@DEFAULT_PLUGIN@", roff (CORVANE_DEFAULT_PLUGIN));
    // The lists end in a newline themselves, so the place includes its own; otherwise a blank line
    // would be left in the page. In the template these three places must therefore end their line.
    replace (text, "@OPTIONS@\n", option_list ());
    replace (text, "@KEYS@\n", key_list ());
    replace (text, "@SIGNALS@\n", signal_list ());
  } else {
    fprintf (stderr, "usage: corvane-host-doc TEMPLATE OUTPUT | --conf OUTPUT\n");
    return 2;
  }
  // GLib writes a temporary file and renames it over the output, so a failed write does not leave
  // a half-written page.
  if (!g_file_set_contents (argv[2], text.c_str (), static_cast<gssize> (text.size ()), &error)) {
    fprintf (stderr, "corvane-host-doc: %s\n", error->message);
    return 1;
  }
  return 0;
}
