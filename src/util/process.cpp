/*
 * Starts, polls and ends child processes. spawn_process queues a task for one detached thread and
 * waits on its future; that thread runs start_child, which forks, lets the child become the
 * program and learns over a pipe whether that worked. An errno on the pipe means the start failed,
 * end of file that the program was executed. The pid handed back must be collected by try_wait,
 * kill_and_reap or terminate_and_reap, after which the system may give the number to another
 * process.
 */
#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvalent {
namespace {

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : options.env_overrides) {
      // The '=' must follow the name directly: an override of PATH drops "PATH=/bin" but keeps
      // "PATHEXT=x".
      if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : options.env_overrides) env.push_back(name + "=" + value);
  return env;
}

// The null-terminated array execve expects. The pointers lead into `items`, which must outlive the
// result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Closes every descriptor from `first` on except `keep`.
void close_descriptors_from(int first, int keep) {
  // With `first` 3 and `keep` 7, the calls below close 3 to 6 and then 8 upwards; with `keep` 3
  // the lower range is empty and skipped.
  if (keep < first) {
    close_range(static_cast<unsigned>(first), ~0U, 0);
    return;
  }
  if (keep > first) close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
  close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// Writes errno to `report` and ends the child that failed to start.
[[noreturn]] void report_start_failure(int report) {
  // Saved before write, which may change errno.
  const int code = errno;
  ssize_t ignored = write(report, &code, sizeof code);
  (void)ignored;
  // Unlike exit, this runs no exit handlers and flushes no stdio buffers, both of which the child
  // inherited as copies from the host.
  _exit(127);
}

// The child's side of a start, between fork and exec: only async-signal-safe
// calls. A failure writes its errno to `report` and ends the child.
[[noreturn]] void become_program(const char* program, char* const* argv, char* const* envp, const char* working_dir,
                                 bool dies_with_host, pid_t host, int report) {
  const auto fail = [report]() { report_start_failure(report); };
#ifdef __linux__
  if (dies_with_host) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (getppid() != host) _exit(0);  // the host ended before the signal was armed
  }
#else
  (void)dies_with_host;
  (void)host;
#endif
  // Only the standard streams are shared: descriptors the host opened without
  // close-on-exec (listeners, connections of other threads) stay with the host.
  close_descriptors_from(3, report);
  if (working_dir != nullptr && chdir(working_dir) != 0) fail();
  execve(program, argv, envp);
  // Reached only when execve failed, as it does not return on success.
  report_start_failure(report);
}

Result<ChildProcess> start_child(const SpawnOptions& options) {
  // All strings and arrays are built before the fork: another thread may hold the allocator's lock
  // at that moment, and the child could then wait for it forever.
  std::vector<std::string> argv_items;
  argv_items.push_back(options.program.string());
  argv_items.insert(argv_items.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_items = child_environment(options);
  std::vector<char*> argv = pointers(argv_items);
  std::vector<char*> envp = pointers(env_items);
  const char* working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;

  int report[2];
  // Close-on-exec is what signals success: executing the program closes the child's write end, and
  // the read below returns 0.
  if (pipe2(report, O_CLOEXEC) != 0) return err(os_error_text(errno));
  const pid_t host = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    become_program(options.program.c_str(), argv.data(), envp.data(), working_dir, options.dies_with_host, host,
                   report[1]);
  }
  const int fork_error = errno;
  // The parent must drop its own write end, or the read below would never see the end of the pipe.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return err(os_error_text(fork_error));
  }
  // The pipe closes without a word when the program was executed.
  int code = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A whole errno arrived, so the child is ending and is reaped here to leave no zombie. A missing
  // program gives code 2 and, on Linux, "No such file or directory (os error 2)".
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err(os_error_text(code));
  }
  return ChildProcess{pid};
}

// The one thread that starts children; it is never joined and lives until
// the process ends.
class Spawner {
 public:
  Result<ChildProcess> spawn(const SpawnOptions& options) {
    // Capturing `options` by reference works because this call waits for the task's result before
    // it returns.
    std::packaged_task<Result<ChildProcess>()> task([&options] { return start_child(options); });
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // The thread starts with the first spawn. If it cannot, `started_` stays false and nothing
      // is queued, so the next call tries again.
      if (!started_) {
        try {
          std::thread([this] { serve(); }).detach();
        } catch (const std::system_error& e) {
          return err("the process spawner thread cannot start: " + std::string(e.what()));
        }
        started_ = true;
      }
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  [[noreturn]] void serve() {
    for (;;) {
      std::packaged_task<Result<ChildProcess>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so other threads can queue meanwhile. An exception from start_child
      // lands in the future and is rethrown to the waiting caller.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<ChildProcess>()>> queue_;  // guarded by mutex_
  bool started_ = false;                                          // guarded by mutex_
};

Spawner& spawner() {
  static auto* instance = new Spawner();  // never destroyed: its thread may outlive static destruction
  return *instance;
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& options) { return spawner().spawn(options); }

WaitState try_wait(const ChildProcess& child, int* wait_status) {
  if (child.pid <= 0) return WaitState::QueryFailed;
  int status = 0;
  pid_t rc = 0;
  do {
    rc = waitpid(child.pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child exists but has not ended.
  if (rc == 0) return WaitState::Running;
  if (rc != child.pid) return WaitState::QueryFailed;
  if (wait_status != nullptr) *wait_status = status;
  return WaitState::Exited;
}

std::string describe_exit(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

void kill_and_reap(const ChildProcess& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGKILL);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void terminate_and_reap(const ChildProcess& child, std::chrono::milliseconds grace) {
  if (child.pid <= 0) return;
  // If the signal cannot be sent, the grace period is skipped.
  if (kill(child.pid, SIGTERM) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      // Ends on QueryFailed too, without SIGKILL. Otherwise the child is polled every 20 ms; a
      // grace of zero goes straight on to kill_and_reap.
      if (try_wait(child) != WaitState::Running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  kill_and_reap(child);
}

const char* library_path_variable() {
#ifdef __APPLE__
  return "DYLD_LIBRARY_PATH";
#else
  return "LD_LIBRARY_PATH";
#endif
}

}  // namespace corvalent
