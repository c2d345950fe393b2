/* The JSON escaper: any text, in any place of a declaration or an update, keeps the record one valid
 * JSON line. */
#include "events_fixture.h"

#include <algorithm>
#include <optional>

using namespace test_support;

namespace {

/* Records are written by hand: whatever text a declaration or an update carries, in any place, the
 * line parses as JSON and gives the text back; bytes that are not UTF-8 become U+FFFD. */
TEST_F (EventsysTest, AnyTextAnywhereGivesOneValidJsonLineThatReadsBack)
{
  struct Case {
    const char *text;
    const char *read_back;
  };
  // Each case pairs the input with what a JSON parser must give back. They differ only for invalid
  // bytes, which are replaced one by one: two bad bytes become two replacement characters.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\"quoted\" and \\back\\slashed\\", "\"quoted\" and \\back\\slashed\\"},
      {"two\nlines\r\tand\b\f", "two\nlines\r\tand\b\f"},
      {"\x01\x1f\x7f controls", "\x01\x1f\x7f controls"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xa1", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xa1"},
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"}{\"event\":\"declare\"", "}{\"event\":\"declare\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (testing::PrintToString (std::string (c.text)));
    // Every case starts with a new producer and stream, so its lines are counted from zero. The
    // producer goes before the stream it writes to, and the pointer is cleared so that producer()
    // makes a new one.
    event_producer_free (producer_);
    producer_ = nullptr;
    g_clear_object (&output_);
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());

    EventDeclaration *d = event_declaration_new (0);
    event_declaration_add_key_value (d, c.text, c.text, EVENT_VALUE_STRING);
    event_declaration_set_nice_names (d, c.text, c.text, c.text);
    event_declaration_add_key_tag (d, c.text, c.text);
    // This second tag places the key in the record's data part, where the loop below looks for it.
    event_declaration_add_key_tag (d, c.text, "onvif-data");
    event_declaration_add_key_value (d, "topic0", c.text, EVENT_VALUE_STRING);
    event_declaration_set_name_space (d, "topic0", c.text);
    int id = event_producer_declare (producer (), d);
    event_declaration_free (d);
    // A key node followed by its value node, both on the stack, so the update also carries the
    // text.
    GList value = {(gpointer) c.text, nullptr, nullptr};
    GList key = {(gpointer) c.text, &value, nullptr};
    ASSERT_TRUE (event_producer_update (producer_, id, &key, nullptr));

    auto written = lines ();
    ASSERT_EQ (written.size (), 2u) << "a text broke the line";
    // The text is both namespace and name of the only topic level, so "plain" gives "plain:plain".
    const std::string expected_topic = std::string (c.read_back) + ":" + c.read_back;
    for (const std::string &line : written) {
      EXPECT_TRUE (
          std::none_of (line.begin (), line.end (),
                        [] (char byte) { return static_cast<unsigned char> (byte) < 0x20 || byte == 0x7f; }))
          << "a control character left raw: " << line;
      std::string error;
      std::optional<Record> record = parse_record (line, &error);
      ASSERT_TRUE (record.has_value ()) << error << ": " << line;
      EXPECT_EQ (record->topic, expected_topic);
      ASSERT_EQ (record->data.size (), 1u) << line;
      EXPECT_EQ (record->data[0].first, c.read_back);
      EXPECT_EQ (record->value (c.read_back), std::optional<std::string> (c.read_back)) << line;
    }
    // The nice names and tags are read from the first line, the declaration.
    std::optional<Record> declared = parse_record (written[0]);
    ASSERT_TRUE (declared.has_value ());
    const Key &declared_key = declared->keys.at (c.read_back);
    EXPECT_EQ (declared_key.key_nice_name, std::optional<std::string> (c.read_back));
    EXPECT_EQ (declared_key.value_nice_name, std::optional<std::string> (c.read_back));
    ASSERT_FALSE (declared_key.tags.empty ());
    // Tags keep the order in which they were added, so the text precedes "onvif-data".
    EXPECT_EQ (declared_key.tags[0], c.read_back);
  }
}

} // namespace
