// Waits with a limit, for tests of cancellation, time-outs and anything else
// that could hang: a test that would wait forever fails with a message
// naming what did not happen, instead of running into the test runner's limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace corvalent::testing {

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed (false).
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Fails the test naming `what`, and ends the whole test process: for a
// wait that ran out while work it waited for still runs and holds references
// into the test, so that nothing after it could run safely.
[[noreturn]] inline void fail_and_end_process(const std::string& what) {
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs `call` on a thread of its own and gives its result once it ends. When
// it has not ended after `limit`, the test fails naming `what`, and the whole
// test process ends there: the call still runs and holds references into the
// test, so nothing after it could run safely.
template <class Call>
auto ends_within(std::chrono::milliseconds limit, const std::string& what, Call&& call) {
  auto result = std::async(std::launch::async, std::forward<Call>(call));
  if (result.wait_for(limit) != std::future_status::ready) {
    fail_and_end_process(what + " did not end within " + std::to_string(limit.count()) + " ms");
  }
  return result.get();
}

}  // namespace corvalent::testing
