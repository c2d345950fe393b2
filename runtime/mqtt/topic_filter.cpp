/* The concrete topic expressions of the broker's filter: parsed, printed back and matched. */
#include "topic_filter.h"

namespace {

bool is_blank (char c) { return c == ' ' || c == '\t'; }

/* XML's name characters, without ':'. */
bool starts_name (gunichar c) { return c == '_' || g_unichar_isalpha (c); }

bool continues_name (gunichar c)
{
  return starts_name (c) || c == '-' || c == '.' || c == 0xb7 || g_unichar_isdigit (c) ||
         g_unichar_ismark (c);
}

// A recursive descent in one pass: parse takes the alternatives, parse_path the levels of one,
// parse_name an alias and name, parse_ncname the characters. at_ only moves forward and stays
// where a step failed, which is the place that fail reports.
class Parser {
public:
  explicit Parser (const char *text) : text_ (text), at_ (text) {}

  gboolean parse (TopicFilter &filter, GError **error)
  {
    // Has to come first: g_utf8_get_char and g_utf8_next_char are defined only for valid UTF-8.
    // at_ has not moved yet, so this failure is reported at byte 1 wherever the bad byte is.
    if (!g_utf8_validate (text_, -1, nullptr))
      return fail (error, "is not UTF-8");
    skip_blanks ();
    if (*at_ == '\0')
      return TRUE; /* every event */
    for (;;) {
      TopicFilterPath path;
      if (!parse_path (path, error))
        return FALSE;
      filter.paths.push_back (std::move (path));
      skip_blanks ();
      if (*at_ == '\0')
        return TRUE;
      if (*at_ != '|')
        return fail (error, "expected | or the end after a topic");
      // A '|' commits to another alternative: "tns1:A|" fails at byte 8, where parse_path finds no
      // name.
      at_++;
      skip_blanks ();
    }
  }

private:
  gboolean parse_path (TopicFilterPath &path, GError **error)
  {
    for (;;) {
      TopicFilterName name;
      if (!parse_name (name, error))
        return FALSE;
      path.levels.push_back (std::move (name));
      if (*at_ != '/')
        return TRUE;
      at_++;
      // One '/' is already consumed, so a second here can only begin "//.". The path ends after
      // the dot, and parse then accepts only blanks, '|' or the end: "a//.b" fails.
      if (*at_ == '/') {
        at_++;
        if (*at_ != '.')
          return fail (error, "// is allowed only as //. at the end of a topic");
        at_++;
        path.descendants = true;
        return TRUE;
      }
    }
  }

  gboolean parse_name (TopicFilterName &name, GError **error)
  {
    std::string first;
    if (!parse_ncname (first, error))
      return FALSE;
    // parse_ncname stops at ':', so only now is it known whether the first name was an alias. A
    // second ':' as in "a:b:c" is left over and fails in parse.
    if (*at_ != ':') {
      name.name = std::move (first);
      return TRUE;
    }
    at_++;
    name.name_space = std::move (first);
    return parse_ncname (name.name, error);
  }

  gboolean parse_ncname (std::string &out, GError **error)
  {
    const char *start = at_;
    if (*at_ == '\0' || !starts_name (g_utf8_get_char (at_)))
      return fail (error, "expected a topic name (a letter or _ first)");
    at_ = g_utf8_next_char (at_);
    while (*at_ != '\0' && continues_name (g_utf8_get_char (at_)))
      at_ = g_utf8_next_char (at_);
    out.assign (start, at_ - start);
    return TRUE;
  }

  void skip_blanks ()
  {
    while (is_blank (*at_))
      at_++;
  }

  gboolean fail (GError **error, const char *what)
  {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                 "not a concrete topic expression such as tns1:Device//.|tns1:VideoSource: at byte %ld, %s",
                 static_cast<long> (at_ - text_) + 1, what);
    return FALSE;
  }

  const char *text_;
  const char *at_;
};

bool path_matches (const TopicFilterPath &path, const char *const *names, const char *const *name_spaces)
{
  // Carried from level to level: in tns1:Device/Trigger the second level is compared with tns1
  // too, until a level writes another alias.
  const char *name_space = "";
  size_t level = 0;
  for (; level < path.levels.size (); level++) {
    // The event's topic is shorter than the path. Returning here also keeps the loop from reading
    // either array past the end of the names.
    if (names[level] == nullptr)
      return false;
    const TopicFilterName &wanted = path.levels[level];
    if (!wanted.name_space.empty ())
      name_space = wanted.name_space.c_str ();
    const char *has = name_spaces[level] != nullptr ? name_spaces[level] : "";
    if (wanted.name != names[level] || g_strcmp0 (name_space, has) != 0)
      return false;
  }
  // Every written level matched. Without descendants the event's topic must end here too; with
  // them the topic itself matches as well as those below it.
  return path.descendants || names[level] == nullptr;
}

} // namespace

gboolean topic_filter_parse (const char *text, TopicFilter &filter, GError **error)
{
  // Parsed aside, so that a failure leaves the caller's filter as it was.
  TopicFilter parsed;
  Parser parser (text);
  if (!parser.parse (parsed, error))
    return FALSE;
  filter = std::move (parsed);
  return TRUE;
}

std::string topic_filter_print (const TopicFilter &filter)
{
  std::string text;
  for (size_t i = 0; i < filter.paths.size (); i++) {
    if (i > 0)
      text += '|';
    const TopicFilterPath &path = filter.paths[i];
    for (size_t level = 0; level < path.levels.size (); level++) {
      if (level > 0)
        text += '/';
      // Only a written alias is printed; an inherited one stays unwritten and is inherited again
      // when parsed.
      if (!path.levels[level].name_space.empty ())
        text += path.levels[level].name_space + ":";
      text += path.levels[level].name;
    }
    if (path.descendants)
      text += "//.";
  }
  return text;
}

bool topic_filter_matches (const TopicFilter &filter, const char *const *names,
                           const char *const *name_spaces)
{
  if (filter.paths.empty ())
    return true;
  for (const TopicFilterPath &path : filter.paths)
    if (path_matches (path, names, name_spaces))
      return true;
  return false;
}
