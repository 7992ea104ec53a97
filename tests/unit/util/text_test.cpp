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
