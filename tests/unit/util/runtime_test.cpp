/*
 * Covers a task's life from spawn to the end of its live count. Joining yields the task's value
 * or, if an exception escaped, an error text; dropping the handle lets the task run on detached.
 * The live count is shared by the whole process, so tests that compare it with an exact number
 * first wait for it to reach zero.
 */
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

  // An int carries no message to pass on, but the join must still report failure.
  auto opaque = runtime::spawn([] { throw 42; });
  EXPECT_FALSE(opaque.join().ok());
}

// What a task captured, holding its destructor until the test opens the gate:
// the state of a detached task that has answered but still frees its arguments.
class HeldUntilOpened {
 public:
  HeldUntilOpened(std::shared_future<void> gate, std::atomic<bool>& freed) : gate_(std::move(gate)), freed_(freed) {}
  HeldUntilOpened(const HeldUntilOpened&) = delete;
  HeldUntilOpened& operator=(const HeldUntilOpened&) = delete;
  ~HeldUntilOpened() {
    // Blocks whichever thread drops the last reference, here the one that frees the task's
    // closure.
    gate_.wait();
    freed_ = true;
  }

 private:
  std::shared_future<void> gate_;
  std::atomic<bool>& freed_;
};

TEST(Runtime, TaskStaysLiveUntilWhatItCapturedIsFreed) {
  constexpr auto kLimit = std::chrono::seconds(10);
  ASSERT_TRUE(runtime::wait_for_no_live_tasks(kLimit)) << "an earlier task never ended";
  std::promise<void> gate;
  std::promise<void> answered;
  std::atomic<bool> freed{false};
  {
    // The class cannot be copied, so a shared pointer carries it. Moving that pointer into the
    // closure leaves the task as sole owner, and the destructor runs when the closure is freed.
    auto held = std::make_shared<HeldUntilOpened>(gate.get_future().share(), freed);
    auto started = runtime::try_spawn([held = std::move(held), &answered] { answered.set_value(); });
    ASSERT_TRUE(started.ok()) << started.error();
  }  // the handle is dropped: the task runs detached
  ASSERT_EQ(answered.get_future().wait_for(kLimit), std::future_status::ready) << "the task never ran";

  // The task's body has finished, but its closure is stuck at the gate, so it still counts as one.
  EXPECT_EQ(runtime::live_tasks(), 1u);
  EXPECT_FALSE(runtime::wait_for_no_live_tasks(std::chrono::milliseconds(50)))
      << "counted as ended while its captures were still being freed";
  gate.set_value();
  EXPECT_TRUE(runtime::wait_for_no_live_tasks(kLimit)) << "the task never ended";
  // This holds only if the count drops after the captures are freed, not before.
  EXPECT_TRUE(freed);
}

TEST(Runtime, TaskThatCannotStartIsNotCountedLive) {
  ASSERT_TRUE(runtime::wait_for_no_live_tasks(std::chrono::seconds(10)));
  runtime::set_spawn_failure_hook([] { return true; });
  const auto started = runtime::try_spawn([] {});
  // The hook outlasts the call, so it is cleared before the checks and later spawns can start
  // again.
  runtime::set_spawn_failure_hook({});
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(runtime::live_tasks(), 0u);
}

}  // namespace
}  // namespace corvalent
