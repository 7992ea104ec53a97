/*
 * Exercises the checks made on JSON text around the real parser: a bracket count that bounds
 * nesting, a ban on NUL bytes, and the parser's own error for malformed input. Each failure comes
 * back as an error text in the result.
 */
#include "util/bounded_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace corvalent {
namespace {

// Depth 3 gives "[[[]]]", so the text is twice as long as it is deep.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJson, DepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    // The limit is inclusive: two levels pass a limit of 2, and a third exceeds it.
    std::size_t limit;
    bool too_deep;
  };
  const Case cases[] = {
      {"", 2, false},
      {"[[]]", 2, false},
      {"[[[]]]", 2, true},
      {R"({"a":{"b":[]}})", 3, false},
      {R"({"a":{"b":[{}]}})", 3, true},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},       // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, true},      // an escaped backslash does
      {"[][][][][]", 1, false},          // siblings do not add up
      {"]]]][[", 2, false},              // stray closers do not lower the count below zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_json::nests_deeper_than(c.text, c.limit), c.too_deep) << c.text;
  }
}

TEST(BoundedJson, ParseAcceptsTheLimitAndRefusesOneMore) {
  const auto at_limit = bounded_json::parse<nlohmann::json>(nested_arrays(bounded_json::kMaxDepth));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  // A value this deep is still safe to write back out.
  EXPECT_EQ(at_limit->dump().size(), 2 * bounded_json::kMaxDepth);

  // The other JSON type is used here, so the limit is seen to hold for both.
  const auto past = bounded_json::parse<nlohmann::ordered_json>(nested_arrays(bounded_json::kMaxDepth + 1));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "JSON nests deeper than 512 levels");
}

TEST(BoundedJson, VeryDeepTextIsRefusedWithoutParsing) {
  const auto deep = bounded_json::parse<nlohmann::json>(nested_arrays(300'000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), bounded_json::too_deep_message());
}

TEST(BoundedJson, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  // The NUL sits after a complete document, inside a string, and alone.
  for (const std::string& text : {"{}\0junk"s, "[\"a\0b\"]"s, "\0"s}) {
    const auto read = bounded_json::parse<nlohmann::json>(text);
    // The dump runs only when the assertion fails, which is when a value exists to read.
    ASSERT_FALSE(read.ok()) << read->dump();
    EXPECT_EQ(read.error(), "JSON text holds a NUL byte");
  }
}

TEST(BoundedJson, MalformedTextGivesTheParserMessage) {
  // One open brace is far below the depth limit, so this text gets as far as the parser.
  const auto bad = bounded_json::parse<nlohmann::json>("{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace corvalent
