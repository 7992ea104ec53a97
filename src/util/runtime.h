// The host's small task runtime: one thread per task.
//
// spawn(fn) starts fn on its own thread at once and returns a JoinHandle.
// join() waits for the task and gives its value, or the text of the exception
// that escaped it (a task that "ended abnormally"). Dropping a JoinHandle
// without joining detaches the task: it runs on by itself.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace corvalent::runtime {

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<T> future) : future_(std::move(future)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task. The error text describes an exception that escaped it.
  // Call at most once.
  auto join() -> Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>> {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return std::monostate{};
      } else {
        return future_.get();
      }
    } catch (const std::exception& e) {
      return err(std::string("task panicked: ") + e.what());
    } catch (...) {
      return err("task panicked: unknown failure");
    }
  }

 private:
  std::future<T> future_;
};

template <class Fn>
auto spawn(Fn&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<Fn>>> {
  using T = std::invoke_result_t<std::decay_t<Fn>>;
  std::packaged_task<T()> task(std::forward<Fn>(fn));
  auto future = task.get_future();
  std::thread(std::move(task)).detach();
  return JoinHandle<T>(std::move(future));
}

inline void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace corvalent::runtime
