// Child processes the host starts (POSIX). No stream is piped: a child shares
// the host's standard streams.
//
// A ChildProcess is a plain record of a pid; whoever holds it is responsible
// for reaping it (try_wait reporting Exited, or kill_and_reap). Functions here
// never signal a pid that is not positive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvalent {

struct ChildProcess {
  pid_t pid = -1;
};

struct SpawnOptions {
  std::filesystem::path program;  // run as given, never through a shell
  std::vector<std::string> args;  // after argv[0], which is the program path
  std::optional<std::filesystem::path> working_dir;
  // Set over the inherited environment, replacing an inherited value.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // On Linux the child is killed (SIGKILL) as soon as the host process ends,
  // however it ends. Elsewhere the flag has no effect.
  bool dies_with_host = false;
};

// Starts the program with the host's standard streams and no other descriptor
// of the host. The error is the operating system's text for why it
// could not be started (including a program that cannot be executed).
//
// Every child is started from one spawner thread that lives as long as the
// process: on Linux the parent-death signal follows the thread that started
// the child, so a child started by a short-lived task would otherwise be
// killed when that task ends. Any thread may call this; it blocks until the
// child has been started (its program executed) or has failed to start.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

enum class WaitState { Running, Exited, QueryFailed };

// Asks without blocking whether the child has ended; an ended child is reaped
// and, when `wait_status` is given, its wait status is stored there.
WaitState try_wait(const ChildProcess& child, int* wait_status = nullptr);

// "exit status 3" or "killed by signal 9" for a wait status.
std::string describe_exit(int wait_status);

// SIGKILL, then waits until the child has ended. Failures are ignored.
void kill_and_reap(const ChildProcess& child);

// SIGTERM, waits up to `grace` for the child to end, then kill_and_reap.
void terminate_and_reap(const ChildProcess& child, std::chrono::milliseconds grace);

// The dynamic loader's library search variable of this platform.
const char* library_path_variable();

}  // namespace corvalent
