#include "engine/engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/engine_command.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "models/hardware.h"
#include "util/process.h"
#include "util/text.h"

namespace corvalent {
namespace fs = std::filesystem;

namespace {

// Empties the child slot and the mode after the process there was dealt with:
// a live engine in another mode is killed and reaped, an ended one is dropped.
void retire_engine(std::optional<ChildProcess>& child, std::optional<std::string>& mode, bool mode_matches,
                   bool& reusable) {
  reusable = false;
  if (!child) return;
  if (try_wait(*child) == WaitState::Running) {
    if (mode_matches) {
      reusable = true;
      return;
    }
    kill_and_reap(*child);
  }
  child.reset();
  mode.reset();
}

// True when something accepts connections on 127.0.0.1:`port`. A connection
// that neither completes nor is refused within half a second counts as a
// listener too (one whose queue is full).
bool something_listens_on(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool listening = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!listening && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = poll(&waiting, 1, 500);
    int error = 0;
    socklen_t length = sizeof error;
    listening = ready == 0 || (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  }
  close(fd);
  return listening;
}

std::string port_taken_message(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " on 127.0.0.1 is already in use by another program, so the local engine cannot listen there. Close that "
         "program (it may be an sd-server left running) and try again.";
}

// Everything of a launch that can fail, run under the engine locks.
Result<ChildProcess> launch_engine(AppHandle& app, std::uint16_t port, const std::string& mode) {
  const std::optional<fs::path> binary = resolve_engine_binary(app);
  if (!binary) return err(std::string(kEngineMissingMessage));
  const fs::path models_dir = resolve_models_dir(app);
  const HardwareInfo hardware = detect_hardware();
  auto args = engine_command_args(mode, port, models_dir, hardware);
  if (!args) return err(args.error());

  // The child starts in the executable's folder, so a relative path would be
  // looked up from there: it is made absolute for the start (messages keep it as found).
  std::error_code ec;
  const fs::path program = fs::absolute(*binary, ec).lexically_normal();
  SpawnOptions options;
  options.program = ec ? *binary : program;
  options.args = std::move(args.value());
  if (binary->has_parent_path()) {
    options.working_dir = options.program.parent_path();
    options.env_overrides.emplace_back(library_path_variable(), options.working_dir->native());
  }
  // The engine's socket may share its port with a listener already there, and
  // requests would then reach whichever of the two the system picks.
  if (something_listens_on(port)) return err(port_taken_message(port));
  options.dies_with_host = true;
  auto child = spawn_process(options);
  if (!child) {
    return err("Failed to launch sd-server (" + text::to_utf8_lossy(binary->native()) + "): " + child.error());
  }
  return child;
}

}  // namespace

Result<bool> ensure_engine_running_mode(AppHandle& app, EngineState& state, const std::string& mode) {
  auto child_lock = state.engine_child.lock();
  if (child_lock.poisoned()) return err("Engine state lock poisoned");
  auto mode_lock = state.engine_mode.lock();
  if (mode_lock.poisoned()) return err("Engine mode lock poisoned");

  const bool mode_matches = mode_lock->has_value() && **mode_lock == mode;
  bool reusable = false;
  retire_engine(*child_lock, *mode_lock, mode_matches, reusable);
  if (reusable) return false;

  auto launched = launch_engine(app, state.engine_port, mode);
  auto error_lock = state.last_engine_error.lock();
  if (!launched) {
    if (!error_lock.poisoned()) *error_lock = launched.error();
    return err(launched.error());
  }
  *child_lock = launched.value();
  *mode_lock = mode;
  if (!error_lock.poisoned()) error_lock->reset();
  return true;
}

std::optional<std::string> note_engine_exit(EngineState& state, std::string_view message) {
  auto child_lock = state.engine_child.lock();
  if (child_lock.poisoned() || !child_lock->has_value()) return std::nullopt;
  int wait_status = 0;
  if (try_wait(**child_lock, &wait_status) != WaitState::Exited) return std::nullopt;
  child_lock->reset();
  auto mode_lock = state.engine_mode.lock();
  if (!mode_lock.poisoned()) mode_lock->reset();
  std::string text = std::string(message) + " (" + describe_exit(wait_status) + ")";
  auto error_lock = state.last_engine_error.lock();
  if (!error_lock.poisoned()) *error_lock = text;
  return text;
}

bool engine_exited_since_launch(EngineState& state) {
  auto error_lock = state.last_engine_error.lock();
  if (error_lock.poisoned() || !error_lock->has_value()) return false;
  return (*error_lock)->starts_with(kEngineExitedMessage);
}

void kill_engine_process(EngineState& state) {
  {
    auto child_lock = state.engine_child.lock();
    if (!child_lock.poisoned()) {
      std::optional<ChildProcess> child = std::exchange(*child_lock, std::nullopt);
      if (child) kill_and_reap(*child);
    }
  }
  auto mode_lock = state.engine_mode.lock();
  if (!mode_lock.poisoned()) mode_lock->reset();
}

}  // namespace corvalent
