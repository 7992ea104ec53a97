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

}  // namespace

void set_spawn_failure_hook(SpawnFailureHook new_hook) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(new_hook);
  hook_set.store(static_cast<bool>(hook()), std::memory_order_release);
}

bool spawn_should_fail() {
  if (!hook_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(hook_mutex());
  return hook() && hook()();
}

}  // namespace corvalent::runtime
