/* The fuzzer's raw values: the same input bytes are the same value on every architecture, so that the
 * corpus and its findings replay alike on big-endian targets. */
#include <gtest/gtest.h>

#include <string>

#include "plugin_actions.h"

namespace {

struct RawCase {
  const char *type;
  std::string bytes; /* as a little-endian machine serialises the value */
  const char *value;
};

class RawVariant : public testing::TestWithParam<RawCase> {};

TEST_P (RawVariant, ReadsTheBytesAsLittleEndian)
{
  const RawCase &c = GetParam ();
  g_autoptr (GVariant) value =
      g_variant_ref_sink (plugin_actions_raw_variant (c.type, c.bytes.data (), c.bytes.size ()));
  g_autofree char *printed = g_variant_print (value, FALSE);
  EXPECT_STREQ (printed, c.value);
}

const RawCase kCases[] = {
    {"(ib)", std::string ("\x07\x00\x00\x00\x01\x00\x00\x00", 8), "(7, true)"},
    {"(isb)",
     std::string ("\x01\x02\x00\x00"
                  "Fog\x00"
                  "\x01\x08",
                  10),
     "(513, 'Fog', true)"},
    {"a{sv}",
     std::string ("Fog\x00\x00\x00\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00\x00(ib)\x04\x00\x00"
                  "Saturation\x00\x00\x00\x00\x00\x00\x02\x01\x00\x00\x00\x00\x00\x00\x00(ib)\x0b\x16\x36",
                  56),
     "{'Fog': <(7, true)>, 'Saturation': <(258, false)>}"},
};

INSTANTIATE_TEST_SUITE_P (Types, RawVariant, testing::ValuesIn (kCases));

} // namespace
