// Parsing engine answers: depth refused before parsing, and the long base64
// value taken over from the answer's own text.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_answer.h"

namespace corvalent {
namespace {

using nlohmann::json;

TEST(EngineAnswerParse, RefusesDeepNestingAtAnyDepth) {
  // With the object around them these make 514 and 300001 levels. Both must give the same message,
  // however far past the limit they go.
  for (const std::size_t depth : {std::size_t{513}, std::size_t{300000}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const auto parsed = parse_engine_answer(R"({"status":"generating","progress":)" + deep + "}");
    ASSERT_FALSE(parsed.ok()) << depth;
    EXPECT_EQ(parsed.error(), "JSON nests deeper than 512 levels");
  }
  // The enclosing object counts as a level, so 511 arrays inside it reach exactly 512, the deepest
  // nesting accepted.
  const std::string fits = std::string(511, '[') + std::string(511, ']');
  EXPECT_TRUE(parse_engine_answer(R"({"progress":)" + fits + "}").ok());
}

TEST(EngineAnswerParse, LongValuesComeOutWhole) {
  const std::string base64(300000, 'Q');
  const std::string shorter(70000, 'R');
  // The text holds a backslash and an n, which JSON turns into one newline. The value therefore
  // differs from its source text and cannot be copied over unchanged.
  const std::string escaped = std::string(70000, 'x') + "\\n";
  // The rows put a long string where taking it over could go wrong: nested in arrays, twice in one
  // answer, as a member name and as the whole document.
  struct Case {
    const char* name;
    std::string text;
    json expected;
  } cases[] = {
      {"image result",
       R"({"id":"job_1","result":{"images":[{"index":0,"b64_json":")" + base64 + R"("}]},"status":"completed"})",
       {{"id", "job_1"}, {"result", {{"images", {{{"index", 0}, {"b64_json", base64}}}}}}, {"status", "completed"}}},
      {"two long values, spaces around",
       R"({ "a" : ")" + shorter + R"(" , "b" : [ ")" + base64 + R"(" ] })",
       {{"a", shorter}, {"b", {base64}}}},
      {"a long value with escapes", R"({"a":")" + escaped + R"("})", {{"a", std::string(70000, 'x') + "\n"}}},
      {"a long member name", R"({")" + base64 + R"(":1})", {{base64, 1}}},
      {"a bare long string", "\"" + base64 + "\"", json(base64)},
      {"short values", R"({"status":"queued","progress":{"step":1}})",
       {{"status", "queued"}, {"progress", {{"step", 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_engine_answer(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing values of 300000 characters.
    EXPECT_TRUE(parsed.value() == c.expected);
  }
}

TEST(EngineAnswerParse, BrokenTextIsTheParsersMessage) {
  // The second text ends before its object is closed, and the third has a comma with no member
  // after it, so both errors come after a long value.
  for (const std::string& text : {std::string("not json"), std::string("{\"a\":\"") + std::string(70000, 'Q') + "\"",
                                 std::string("{\"a\":\"") + std::string(70000, 'Q') + "\",}"}) {
    const auto parsed = parse_engine_answer(text);
    ASSERT_FALSE(parsed.ok());
    // nlohmann's exception texts begin with a bracketed "[json.exception" tag, which must not
    // reach the caller.
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parsed.error().empty());
  }
}

}  // namespace
}  // namespace corvalent
