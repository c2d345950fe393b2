/* Which events go to the broker: a concrete topic expression of ONVIF's ConcreteSet dialect, such as
 * tns1:VideoAnalytics//.|tns1:RuleEngine//. */
#pragma once

#include <glib.h>

#include <string>
#include <vector>

/* A topic level's name, as alias:Name or Name (the namespace of the level above; at the root, none). */
struct TopicFilterName {
  std::string name_space; /* empty: none written */
  std::string name;
};

/* One alternative: a topic, and with descendants every topic below it too ("//." at its end). */
struct TopicFilterPath {
  std::vector<TopicFilterName> levels;
  bool descendants = false;
};

/* No alternatives: every event. */
struct TopicFilter {
  std::vector<TopicFilterPath> paths;
};

/* Alternatives separated by '|', blanks around each allowed; each is names separated by '/' and
 * optionally ended by "//."; a name is an XML name without ':' (an NCName), with an alias and ':'
 * before it or not. The empty text is the filter of every event. FALSE with a one-line message that
 * says where the text goes wrong, without quoting it. */
gboolean topic_filter_parse (const char *text, TopicFilter &filter, GError **error);

/* The expression again, without blanks: it parses to the same filter. */
std::string topic_filter_print (const TopicFilter &filter);

/* Whether an event of these topic levels (NULL-terminated names, and each level's namespace alias or
 * NULL) is chosen. A name is matched with its namespace: written, or the one of the level above. */
bool topic_filter_matches (const TopicFilter &filter, const char *const *names,
                           const char *const *name_spaces);
