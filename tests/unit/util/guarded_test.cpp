/*
 * Pins down when a guarded value counts as poisoned: an exception must leave the scope that holds
 * the lock. Poison is a lasting mark that later holders can query, and it does not block access to
 * the value.
 */
#include "util/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace corvalent {
namespace {

TEST(Guarded, HolderThatThrowsPoisonsButValueStaysReachable) {
  Guarded<std::string> guarded("before");
  EXPECT_THROW(
      {
        auto lock = guarded.lock();
        *lock = "changed";
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  auto lock = guarded.lock();
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ(*lock, "changed");
}

TEST(Guarded, CleanHoldersDoNotPoison) {
  Guarded<int> guarded(1);
  { *guarded.lock() += 1; }
  // A lock taken and released while an exception unwinds past it (in a
  // destructor) is not a failing holder.
  struct TouchOnUnwind {
    Guarded<int>& guarded;
    // The lock is both taken and released during unwinding, so an exception merely being in flight
    // must not poison.
    ~TouchOnUnwind() { *guarded.lock() += 1; }
  };
  try {
    TouchOnUnwind touch{guarded};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto lock = guarded.lock();
  EXPECT_FALSE(lock.poisoned());
  // Starts at 1, plus one from the plain holder and one from the destructor.
  EXPECT_EQ(*lock, 3);
}

TEST(Guarded, PoisonHelperPoisonsForGood) {
  Guarded<int> guarded(5);
  poison(guarded);
  // Each temporary lock is released at the end of its statement, so the next one can be taken.
  EXPECT_TRUE(guarded.lock().poisoned());
  EXPECT_TRUE(guarded.lock().poisoned());
  EXPECT_EQ(*guarded.lock(), 5);
}

}  // namespace
}  // namespace corvalent
