/*
 * Runs a builder on a new thread with a chosen stack size and blocks until it ends. A job on the
 * caller's stack carries the callable in and the result out, which is sound because the caller
 * joins the thread before it reads or leaves.
 */
#include "shell/context_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace corvalent {
namespace {

struct Job {
  std::function<Result<ApplicationContext>()> build;
  std::optional<Result<ApplicationContext>> result;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<Job*>(data);
  pthread_setname_np(pthread_self(), "context");
  try {
    // An exception leaving the thread's start routine would terminate the process, so it becomes
    // an error here. Each path fills the result that the caller dereferences after the join.
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->result.emplace(err(std::string("context thread panicked: ") + e.what()));
  } catch (...) {
    job->result.emplace(err("context thread panicked"));
  }
  return nullptr;
}

}  // namespace

Result<ApplicationContext> build_context_on_thread(std::function<Result<ApplicationContext>()> build,
                                                   std::size_t stack_bytes) {
  Job job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // Pthread calls return their error number instead of setting errno, so rc can carry either
  // failure to the report below.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);

  if (!job.result->ok()) {
    return err(job.result->error() + "\nthe generated application context failed during creation");
  }
  return std::move(*job.result);
}

}  // namespace corvalent
