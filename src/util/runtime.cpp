/*
 * Holds the process-wide state behind the task templates: a hook that can make spawns fail, and a
 * count of live tasks with a condition variable to wait on.
 */
#include "util/runtime.h"

namespace corvalent::runtime {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

SpawnFailureHook& hook() {
  static SpawnFailureHook value;  // guarded by hook_mutex()
  return value;
}

std::atomic<bool> hook_set{false};

struct LiveTasks {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;  // guarded by mutex
};

LiveTasks& live() {
  static LiveTasks* tasks = new LiveTasks;  // never destroyed: detached tasks may end during exit
  return *tasks;
}

}  // namespace

void set_spawn_failure_hook(SpawnFailureHook new_hook) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(new_hook);
  hook_set.store(static_cast<bool>(hook()), std::memory_order_release);
}

bool spawn_should_fail() {
  // Without a hook, a spawn skips the mutex. The hook is looked at again under the lock because it
  // may have been cleared in between, and it runs with the lock held, so it must not call
  // set_spawn_failure_hook.
  if (!hook_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(hook_mutex());
  return hook() && hook()();
}

void note_task_started() {
  std::lock_guard lock(live().mutex);
  ++live().count;
}

void note_task_ended() {
  {
    std::lock_guard lock(live().mutex);
    --live().count;
  }
  live().ended.notify_all();
}

std::size_t live_tasks() {
  std::lock_guard lock(live().mutex);
  return live().count;
}

bool wait_for_no_live_tasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(live().mutex);
  return live().ended.wait_for(lock, limit, [] { return live().count == 0; });
}

}  // namespace corvalent::runtime
