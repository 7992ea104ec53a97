/*
 * Checks the script text that the hub builds to pass an event to the page: which listener ids it
 * names, and that neither the event name nor the payload can break out of it. Without a listener
 * for the event there is no script. The tests compare text and parse the payload back; no script
 * is run.
 */
#include "shell/event_hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvalent {
namespace {

TEST(EventHub, DeliversOnlyToRegisteredListeners) {
  EventHub hub;
  EXPECT_FALSE(hub.delivery_script("local-model-progress", "{}"));
  ASSERT_TRUE(hub.listen("local-model-progress", 3).ok());
  ASSERT_TRUE(hub.listen("local-model-progress", 7).ok());
  EXPECT_EQ(hub.delivery_script("local-model-progress", R"({"percent":1.5})"),
            R"(window.__DESKTOP_DELIVER__&&window.__DESKTOP_DELIVER__([3,7],"local-model-progress",{"percent":1.5});)");
  EXPECT_FALSE(hub.delivery_script("local-video-model-progress", "{}"));

  hub.unlisten("local-model-progress", 3);
  // Id 3 is gone while 7 still gets the event.
  EXPECT_NE(hub.delivery_script("local-model-progress", "1")->find("([7],"), std::string::npos);
  hub.clear();
  EXPECT_FALSE(hub.delivery_script("local-model-progress", "1"));
}

TEST(EventHub, EventNamesAreChecked) {
  EventHub hub;
  // The name lands between quotes in the script, so quotes, spaces, angle brackets and non-ASCII
  // letters are refused.
  for (const char* bad : {"", "a b", "a'b", "a\"b", "</script>", "caf\xC3\xA9"}) {
    EXPECT_FALSE(hub.listen(bad, 1).ok()) << bad;
  }
  for (const char* good : {"local-generation-progress", "a/b:c_d", "X9"}) EXPECT_TRUE(hub.listen(good, 1).ok());
}

TEST(EventHub, PayloadsCannotChangeTheScript) {
  EventHub hub;
  ASSERT_TRUE(hub.listen("e", 1).ok());
  const std::string hostile = "\"'</script><script>x()</script>\u2028\\";
  const std::string as_json = nlohmann::json(hostile).dump();
  // Valid JSON, text that is not JSON, and JSON with a byte that is not UTF-8.
  for (const std::string& payload : {as_json, hostile, std::string("{\"a\": \"caf\xC3\xA9 \xFF\"}")}) {
    const auto script = hub.delivery_script("e", payload);
    ASSERT_TRUE(script);
    // The cast matters where char is signed: a high byte would be negative and pass the
    // comparison.
    for (const char c : *script) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << *script;
    const std::string prefix = "window.__DESKTOP_DELIVER__&&window.__DESKTOP_DELIVER__([1],\"e\",";
    ASSERT_EQ(script->rfind(prefix, 0), 0U);
    // Cuts off the prefix and the closing ");" to leave the payload literal.
    const std::string literal = script->substr(prefix.size(), script->size() - prefix.size() - 2);
    EXPECT_EQ(script->substr(script->size() - 2), ");");
    EXPECT_FALSE(nlohmann::json::parse(literal, nullptr, false).is_discarded()) << literal;
  }
  // A payload that is not JSON arrives as the string itself.
  const auto script = hub.delivery_script("e", hostile);
  EXPECT_NE(script->find(nlohmann::json(hostile).dump(-1, ' ', true)), std::string::npos);
}

TEST(EventHub, PayloadsNestedTooDeepArriveAsTheirText) {
  EventHub hub;
  ASSERT_TRUE(hub.listen("local-generation-progress", 1).ok());
  const std::string prefix =
      "window.__DESKTOP_DELIVER__&&window.__DESKTOP_DELIVER__([1],\"local-generation-progress\",";
  const auto literal_of = [&](const std::string& payload) {
    const auto script = hub.delivery_script("local-generation-progress", payload);
    EXPECT_TRUE(script && script->rfind(prefix, 0) == 0);
    return script ? script->substr(prefix.size(), script->size() - prefix.size() - 2) : std::string();
  };

  const std::string deep = std::string(500'000, '[') + std::string(500'000, ']');
  // Past the depth limit the payload arrives as one quoted string.
  EXPECT_EQ(literal_of(deep), nlohmann::json(deep).dump());

  const std::string at_limit = std::string(512, '[') + std::string(512, ']');
  // At 512 levels it is still passed on as arrays, unquoted.
  EXPECT_EQ(literal_of(at_limit), at_limit);
}

}  // namespace
}  // namespace corvalent
