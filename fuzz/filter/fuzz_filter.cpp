/* The broker's filter, a concrete topic expression: any text either parses to a filter that prints
 * back as an expression parsing to the same filter and printing the same again, and that chooses
 * every topic it names (and with //. the topics below them too); or it gives one error line of at
 * most 200 bytes. */
#include "fuzz_support.h"
#include "topic_filter.h"

#include <string>
#include <vector>

namespace {

bool same (const TopicFilter &a, const TopicFilter &b)
{
  if (a.paths.size () != b.paths.size ())
    return false;
  for (size_t i = 0; i < a.paths.size (); i++) {
    const TopicFilterPath &x = a.paths[i], &y = b.paths[i];
    if (x.descendants != y.descendants || x.levels.size () != y.levels.size ())
      return false;
    for (size_t level = 0; level < x.levels.size (); level++)
      if (x.levels[level].name != y.levels[level].name ||
          x.levels[level].name_space != y.levels[level].name_space)
        return false;
  }
  return true;
}

/* The topic a path names: its levels, each in its written namespace or the one of the level above;
 * below it one more level when the path takes descendants. */
void check_chooses_its_topics (const TopicFilter &filter, const std::string &text)
{
  for (const TopicFilterPath &path : filter.paths) {
    std::vector<const char *> names, name_spaces;
    const char *name_space = nullptr;
    for (const TopicFilterName &level : path.levels) {
      if (!level.name_space.empty ())
        name_space = level.name_space.c_str ();
      names.push_back (level.name.c_str ());
      name_spaces.push_back (name_space);
    }
    if (path.descendants) {
      names.push_back ("Below");
      name_spaces.push_back (name_space);
    }
    names.push_back (nullptr);
    name_spaces.push_back (nullptr);
    fuzz_check (topic_filter_matches (filter, names.data (), name_spaces.data ()),
                "%s does not choose the topic it names", fuzz_quote (text).c_str ());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzInput in (data, size);
  const std::string text = in.rest ();
  TopicFilter filter;
  g_autoptr (GError) error = nullptr;
  if (!topic_filter_parse (text.c_str (), filter, &error)) {
    fuzz_check_error_line (error, "the filter");
    return 0;
  }
  fuzz_check (error == nullptr, "the filter parsed with an error set");
  check_chooses_its_topics (filter, text);
  const std::string printed = topic_filter_print (filter);
  TopicFilter again;
  g_autoptr (GError) again_error = nullptr;
  fuzz_check (topic_filter_parse (printed.c_str (), again, &again_error),
              "%s prints back as %s, which fails: %s", fuzz_quote (text).c_str (),
              fuzz_quote (printed).c_str (), again_error != nullptr ? again_error->message : "");
  fuzz_check (same (filter, again), "%s prints back as %s, which parses to another filter",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str ());
  fuzz_check (topic_filter_print (again) == printed, "%s prints back as %s, then as %s",
              fuzz_quote (text).c_str (), fuzz_quote (printed).c_str (),
              fuzz_quote (topic_filter_print (again)).c_str ());
  return 0;
}
