// Guarded<T>: a value behind a mutex that remembers a holder that failed.
//
// C++ mutexes do not poison, but the host's rules for shared state do: when
// an exception escapes a section that holds the lock, the lock is marked
// poisoned for good, and every later holder is told so (and decides, as its
// caller's contract says, whether to carry on with the value or skip it).
// The lock is still taken and the value still reachable when poisoned.
#pragma once

#include <exception>
#include <stdexcept>
#include <mutex>
#include <utility>

namespace corvalent {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_) {}
    Lock(Lock&& other) noexcept = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is held; check Lock::poisoned() before trusting the value.
  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

// Marks `guarded` poisoned the way a failing holder would: by letting an
// exception escape a locked section. Used by tests of the poisoned paths.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto lock = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace corvalent
