/* The filter of the events published: ONVIF's concrete topic expressions, parsed, printed back and
 * matched against the topics of declared events. */
#include "topic_filter.h"

#include <gtest/gtest.h>

namespace {

TEST (TopicFilter, ParsesAndPrintsBackWhatItParsed)
{
  // Each pair holds an input and the text its filter must print. Blanks around an alternative are
  // dropped, while names with '_', '.', '-' or a non-ASCII letter come back as written. Empty and
  // blank input parses too and prints as nothing.
  const std::pair<const char *, const char *> cases[] = {
      {"tns1:VideoAnalytics//.|tns1:RuleEngine//.", "tns1:VideoAnalytics//.|tns1:RuleEngine//."},
      {" tns1:Device//. |\ttns1:VideoSource/GlobalSceneChange ",
       "tns1:Device//.|tns1:VideoSource/GlobalSceneChange"},
      {"tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure",
       "tns1:Device/tnsbrov:HardwareFailure/tnsbrov:RadarFailure"},
      {"Plain/_x.y-z/Zürich", "Plain/_x.y-z/Zürich"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto &[text, printed] : cases) {
    SCOPED_TRACE (text);
    TopicFilter filter;
    g_autoptr (GError) error = nullptr;
    ASSERT_TRUE (topic_filter_parse (text, filter, &error)) << error->message;
    EXPECT_EQ (topic_filter_print (filter), printed);
    // Parsing the printed form must give the same text again, so what is printed is a stable
    // normal form.
    TopicFilter again;
    ASSERT_TRUE (topic_filter_parse (printed, again, nullptr));
    EXPECT_EQ (topic_filter_print (again), printed);
  }
}

TEST (TopicFilter, RefusesWhatIsNoConcreteTopicExpressionWithOneLine)
{
  // Covers empty alternatives and levels, bad first characters, incomplete or doubled prefixes, a
  // wildcard, a byte that is not UTF-8, and "//." anywhere but once at the end.
  const char *const cases[] = {"|",     "a|",     "a||b", "|a",   "a//b",  "a//", "a/",
                               "/a",    "1a",     "a:",   ":a",   "a:b:c", "a b", "a/*",
                               "a//.x", "a//./b", "a\nb", "\xff", "a/.b",  "-a",  "a//.//."};
  for (const char *text : cases) {
    SCOPED_TRACE (text);
    TopicFilter filter;
    g_autoptr (GError) error = nullptr;
    ASSERT_FALSE (topic_filter_parse (text, filter, &error));
    ASSERT_NE (error, nullptr);
    // This has to hold even for the input that contains a newline itself.
    EXPECT_EQ (strchr (error->message, '\n'), nullptr) << error->message;
    EXPECT_NE (strstr (error->message, "at byte "), nullptr) << error->message;
  }
}

TEST (TopicFilter, ChoosesATopicAndWithTheDescendantsMarkEverythingBelowIt)
{
  const char *const failure[] = {"Device", "HardwareFailure", "RadarFailure", nullptr};
  // Namespaces run parallel to the names, one per level with no terminator; the null in
  // bare_spaces says that its Device has no namespace.
  const char *const failure_spaces[] = {"tns1", "tnsbrov", "tnsbrov"};
  const char *const scene[] = {"VideoSource", "GlobalSceneChange", "AnalyticsService", nullptr};
  const char *const scene_spaces[] = {"tns1", "tns1", "tns1"};
  const char *const bare[] = {"Device", nullptr};
  const char *const bare_spaces[] = {nullptr};
  struct Case {
    const char *filter;
    bool failure, scene, bare;
  };
  // An unprefixed level takes the namespace of the level before it, and a first level without a
  // prefix has none: "Device" chooses bare but not failure, whose Device is tns1's. Without "//."
  // the path must be as long as the topic, so "tns1:Device" misses the three-level failure topic;
  // with it the topic itself counts too, as "Device//." shows on bare. Case matters, and an empty
  // filter chooses every topic here.
  const Case cases[] = {
      {"", true, true, true},
      {"tns1:Device//.", true, false, false},
      {"tns1:Device", false, false, false},
      {"Device", false, false, true},
      {"Device//.", false, false, true},
      {"tns1:Device/tnsbrov:HardwareFailure//.", true, false, false},
      {"tns1:Device/HardwareFailure//.", false, false, false}, /* HardwareFailure would be tns1's */
      {"tns1:Device/tnsbrov:HardwareFailure/RadarFailure", true, false, false}, /* tnsbrov's, as above */
      {"tns1:Device/tnsbrov:HardwareFailure/RadarFailure/More", false, false, false},
      {"tns1:VideoSource/GlobalSceneChange/AnalyticsService", false, true, false},
      {"tns1:VideoSource/GlobalSceneChange", false, false, false},
      {"tns1:VideoAnalytics//.|tns1:VideoSource//.", false, true, false},
      {"tns2:Device//.", false, false, false},
      {"tns1:device//.", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.filter);
    TopicFilter filter;
    ASSERT_TRUE (topic_filter_parse (c.filter, filter, nullptr));
    EXPECT_EQ (topic_filter_matches (filter, failure, failure_spaces), c.failure);
    EXPECT_EQ (topic_filter_matches (filter, scene, scene_spaces), c.scene);
    EXPECT_EQ (topic_filter_matches (filter, bare, bare_spaces), c.bare);
  }
}

} // namespace
