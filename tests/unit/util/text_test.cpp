#include "util/text.h"

#include <gtest/gtest.h>

namespace corvalent::text {
namespace {

TEST(TrimUnicode, RemovesEveryKindOfWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("  /models \n"), "/models");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, line separator
  EXPECT_EQ(trim_unicode(" \t "), "");
  EXPECT_EQ(trim_unicode("a b"), "a b");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
}

TEST(Utf8, ValidityAndLossyRepair) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, LossyRepairGivesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\x80\x80", r + r},
      {"\xE0\x80\x80", r + r + r},        // overlong: E0 takes only A0-BF next
      {"\xED\xA0\x80", r + r + r},        // a surrogate: ED takes only 80-9F next
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC0\xAF", r + r},
      {"\xF5\x80", r + r},
      {"\xE2\x82", r},                     // truncated at the end: one subpart
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98" "x\xF0\x9F\x98\x80", r + "x\xF0\x9F\x98\x80"},
      {"a\xFF\xFE" "b", "a" + r + r + "b"},
      {"\xE2\x82\xAC\xC3", "\xE2\x82\xAC" + r},
      {std::string("\0\x7F", 2), std::string("\0\x7F", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

TEST(ParseU64, AcceptsDigitsWithOneOptionalPlus) {
  EXPECT_EQ(parse_u64("17179869184"), 17179869184ULL);
  EXPECT_EQ(parse_u64("+12"), 12U);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "12GB", "18446744073709551616", "++1", " 1"}) {
    EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvalent::text
