/* The configuration file: any text either loads to settings that print back as a file that loads to
 * the same settings and prints the same again, or gives one error line of at most 200 bytes as the
 * runner writes it. */
#include "fuzz_support.h"
#include "message_text.h"
#include "options.h"

#include <string>

namespace {

/* Where the packages install it: the messages name it. */
constexpr char kPath[] = "/etc/corvane/corvane-host.conf";

std::string load (const std::string &text, HostSettings &settings, const char *what)
{
  g_autoptr (GError) error = nullptr;
  if (!host_settings_load_text (kPath, text.c_str (), settings, &error)) {
    fuzz_check (error != nullptr, "%s failed without a message", what);
    /* As the runner writes it. */
    g_autoptr (GString) line = g_string_new (nullptr);
    message_append_one_line (line, error->message);
    fuzz_check_error_line (std::string (line->str, line->len), what);
    return error->message;
  }
  fuzz_check (error == nullptr, "%s loaded with an error set", what);
  return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzInput in (data, size);
  const std::string text = in.rest ();
  HostSettings settings;
  if (!load (text, settings, "the file").empty ())
    return 0;
  const std::string printed = host_settings_to_file (settings);
  HostSettings again;
  const std::string failed = load (printed, again, "the file printed back");
  fuzz_check (failed.empty (), "%s prints back as %s, which does not load: %s", fuzz_quote (text).c_str (),
              fuzz_quote (printed).c_str (), failed.c_str ());
  for (const OptionRow &row : host_options ())
    fuzz_check (row.group == nullptr || !host_settings_differ (row, settings, again),
                "%s prints back as %s, which loads to another %s", fuzz_quote (text).c_str (),
                fuzz_quote (printed).c_str (), option_row_label (row, true).c_str ());
  fuzz_check (host_settings_to_file (again) == printed, "%s prints back as %s, then as %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              fuzz_quote (host_settings_to_file (again)).c_str ());
  return 0;
}
