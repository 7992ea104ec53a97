#include "shell/body_buffer.h"

#include <gtest/gtest.h>

namespace corvalent {
namespace {

// A body read that runs past its buffer must fault at the first byte too many,
// whatever the size's place against the page size.
TEST(GuardedBuffer, EveryByteIsWritableAndTheNextOneFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                 (std::size_t{128} << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::shared_ptr<char> buffer = map_guarded_buffer(size);
    ASSERT_TRUE(buffer);
    volatile char* bytes = buffer.get();
    bytes[0] = 'a';
    EXPECT_EQ(bytes[0], 'a');
    bytes[size - 1] = 'z';
    EXPECT_EQ(bytes[size - 1], 'z');
    EXPECT_DEATH(bytes[size] = 'x', "");
  }
}

}  // namespace
}  // namespace corvalent
