// The host's small task runtime: one thread per task.
//
// try_spawn(fn) starts fn on its own thread at once and returns a JoinHandle,
// or an error when no thread can be created (the caller then undoes whatever
// it did for the task). spawn(fn) is the same but throws std::system_error
// then. join() waits for the task and gives its value, or the text of the
// exception that escaped it (a task that "ended abnormally"). Dropping a
// JoinHandle without joining detaches the task: it runs on by itself.
// live_tasks() counts the tasks whose threads have not yet let go of
// everything the task owned; wait_for_no_live_tasks lets a test (or a fuzz
// input) end only once every task it started is truly over.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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

// Test seam: when a hook is set, every spawn first asks it, and a true
// answer makes that spawn fail as if the system had no thread to give
// (EAGAIN). Set it only while no task is being started; clear it with {}.
using SpawnFailureHook = std::function<bool()>;
void set_spawn_failure_hook(SpawnFailureHook hook);
bool spawn_should_fail();

// Bookkeeping of try_spawn; a task counts from before its thread starts until
// its function and everything it captured have been destroyed.
void note_task_started();
void note_task_ended();

// The number of tasks still running or still freeing what they held.
std::size_t live_tasks();

// Waits at most `limit` for live_tasks() to reach zero; true when it did.
bool wait_for_no_live_tasks(std::chrono::milliseconds limit);

template <class Fn>
auto try_spawn(Fn&& fn) -> Result<JoinHandle<std::invoke_result_t<std::decay_t<Fn>>>> {
  using T = std::invoke_result_t<std::decay_t<Fn>>;
  std::packaged_task<T()> task(std::forward<Fn>(fn));
  auto future = task.get_future();
  note_task_started();
  try {
    if (spawn_should_fail()) throw std::system_error(EAGAIN, std::generic_category());
    std::thread([task = std::move(task)]() mutable {
      {
        // Moved out so that the function and its captures (freed with the
        // task's state when no handle is left) are gone before the count drops.
        auto owned = std::move(task);
        owned();
      }
      note_task_ended();
    }).detach();
  } catch (const std::system_error& e) {
    note_task_ended();
    return err(std::error_code(e.code().value(), std::generic_category()).message());
  }
  return JoinHandle<T>(std::move(future));
}

template <class Fn>
auto spawn(Fn&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<Fn>>> {
  auto started = try_spawn(std::forward<Fn>(fn));
  if (!started) throw std::system_error(EAGAIN, std::generic_category(), started.error());
  return std::move(started).value();
}

inline void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Sleeps for `duration` or until `stop` turns true, whichever comes first
// (looked at every 20 ms). True when it woke because of `stop`.
inline bool sleep_unless(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
  }
}

}  // namespace corvalent::runtime
