/*
 * Checks that the context is built on a thread of its own, whose attributes the callback reads
 * from inside, and that an error, an exception or a thread that cannot start comes back as a
 * failed result. The first test reads its captured locals right after the call, so the callback
 * must have finished by then.
 */
#include "shell/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace corvalent {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // Linux limits a thread name to 16 bytes, the closing NUL included.
  char name[16] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto context = build_context_on_thread([&]() -> Result<ApplicationContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
    return build_application_context();
  });
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context.value().window.label, "main");
  EXPECT_EQ(stack, 8388608U);
  EXPECT_STREQ(name, "context");
  EXPECT_TRUE(other_thread);
}

TEST(ContextThread, FailuresBecomeTheReportsBeforeExit) {
  auto failed = build_context_on_thread([]() -> Result<ApplicationContext> { return err("bad window url"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "bad window url\nthe generated application context failed during creation");

  auto thrown = build_context_on_thread([]() -> Result<ApplicationContext> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  // A search instead of an equality, which leaves room for text before the exception's message.
  EXPECT_NE(thrown.error().find("boom\nthe generated application context failed during creation"), std::string::npos);

  // A stack no system can give: the thread cannot be created.
  auto no_thread = build_context_on_thread(build_application_context, std::size_t{1} << 46);
  ASSERT_FALSE(no_thread.ok());
  EXPECT_EQ(no_thread.error().rfind("unable to create thread with 8MiB stack: ", 0), 0U) << no_thread.error();
  // Longer than the prefix, so some reason must follow it.
  EXPECT_GT(no_thread.error().size(), std::string("unable to create thread with 8MiB stack: ").size());
}

}  // namespace
}  // namespace corvalent
