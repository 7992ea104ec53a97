#include "util/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvalent {
namespace {

// posix_spawn_file_actions_t with guaranteed clean-up.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : options.env_overrides) {
      if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : options.env_overrides) env.push_back(name + "=" + value);
  return env;
}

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

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  std::vector<std::string> argv_items;
  argv_items.push_back(options.program.string());
  argv_items.insert(argv_items.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_items = child_environment(options);
  std::vector<char*> argv = pointers(argv_items);
  std::vector<char*> envp = pointers(env_items);

  FileActions actions;
  if (!actions.ok()) return err(os_error_text(ENOMEM));
  // Only the standard streams are shared: descriptors the host opened without
  // close-on-exec (listeners, connections of other threads) stay with the host.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) return err(os_error_text(rc));
  if (options.working_dir) {
    const int rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str());
    if (rc != 0) return err(os_error_text(rc));
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, options.program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) return err(os_error_text(rc));
  return ChildProcess{pid};
}

WaitState try_wait(const ChildProcess& child) {
  if (child.pid <= 0) return WaitState::QueryFailed;
  int status = 0;
  pid_t rc = 0;
  do {
    rc = waitpid(child.pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return WaitState::Running;
  return rc == child.pid ? WaitState::Exited : WaitState::QueryFailed;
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
  if (kill(child.pid, SIGTERM) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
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
