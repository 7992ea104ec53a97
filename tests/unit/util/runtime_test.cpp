#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace corvalent {
namespace {

TEST(Runtime, JoinGivesTheTaskValue) {
  auto handle = runtime::spawn([] { return std::string("done"); });
  auto result = handle.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "done");

  std::atomic<bool> ran{false};
  auto void_handle = runtime::spawn([&ran] { ran = true; });
  EXPECT_TRUE(void_handle.join().ok());
  EXPECT_TRUE(ran);
}

TEST(Runtime, EscapedExceptionBecomesErrorText) {
  auto handle = runtime::spawn([]() -> int { throw std::runtime_error("chunk 7 failed"); });
  auto result = handle.join();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("chunk 7 failed"), std::string::npos) << result.error();

  auto opaque = runtime::spawn([] { throw 42; });
  EXPECT_FALSE(opaque.join().ok());
}

}  // namespace
}  // namespace corvalent
