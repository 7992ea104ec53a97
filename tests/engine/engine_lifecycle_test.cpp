/*
 * Drives ensure_engine_running_mode() with real child processes through start, reuse, mode switch,
 * replacement, refusal and kill. A successful call returns true when it started an engine and
 * false when it kept the running one; a failed call leaves its text in last_engine_error. Outcomes
 * are read from two sides: the slots in state_ and the record the fake engine writes to
 * args_file(). Model sets are created before the call, because a switch to a mode without its
 * weights fails. TearDown kills whatever engine a test leaves recorded.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "engine/engine_port_fixture.h"
#include "models/hardware.h"

namespace corvalent::testing {
namespace {

namespace fs = std::filesystem;

class EngineLifecycle : public EnginePortTest {};

ENGINE_TESTS_FOR_BOTH_DIALECTS(EngineLifecycle);

TEST_P(EngineLifecycle, LaunchesTheImageEngineAndReusesIt) {
  make_image_set_complete(models_);
  // A descriptor like this survives exec unless the launch closes it in the child; the
  // inherited_fds check below expects none to get through. It must stay open until the launch has
  // returned.
  const int leaky = open("/dev/null", O_RDONLY);  // without close-on-exec
  auto launched = ensure_engine_running_mode(app_, state_, "image");
  close(leaky);
  ASSERT_TRUE(launched.ok()) << launched.error();
  EXPECT_TRUE(launched.value());
  const pid_t pid = engine_pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(engine_mode(), "image");

  const ModelPaths paths = model_paths(models_);
  std::vector<std::string> expected = {"--listen-ip", "127.0.0.1", "--listen-port", port_text(), "--diffusion-model",
                                       paths.diffusion_model.string(), "--llm", paths.text_encoder.string(), "--vae",
                                       paths.vae.string(), "--vae-tiling"};
  // In image mode the offload flag depends on the machine running the test, so the expected list
  // asks the same hardware probe. The video test expects the flag unconditionally.
  if (detect_hardware().offload_to_cpu) expected.emplace_back("--offload-to-cpu");
  EXPECT_EQ(engine_args(), expected);
  const std::string engine_dir = fs::path(FAKE_SD_SERVER_PATH).parent_path().string();
  EXPECT_EQ(engine_fact("cwd"), engine_dir);
  EXPECT_EQ(engine_fact("library_path"), engine_dir);
  EXPECT_EQ(engine_fact("inherited_fds"), "0");
  EXPECT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());

  // Reuse changes nothing, not even a stale error.
  *state_.last_engine_error.lock() = "stale";
  // A second call in the same mode returns false and keeps the pid. It also leaves
  // last_engine_error alone, whereas a call that starts an engine clears it.
  auto reused = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_TRUE(reused.ok());
  EXPECT_FALSE(reused.value());
  EXPECT_EQ(engine_pid(), pid);
  EXPECT_EQ(*state_.last_engine_error.lock(), std::optional<std::string>("stale"));
}

TEST_P(EngineLifecycle, ModeSwitchKillsAndReapsTheOldEngine) {
  make_image_set_complete(models_);
  make_video_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "image").ok());
  const pid_t image_pid = engine_pid();
  // engine_args() reads whatever record exists, so the image engine's is removed first; otherwise
  // the assertions below could see the old arguments.
  fs::remove(args_file());

  auto video = ensure_engine_running_mode(app_, state_, "video");
  ASSERT_TRUE(video.ok()) << video.error();
  EXPECT_TRUE(video.value());
  EXPECT_TRUE(reaped(image_pid));
  EXPECT_NE(engine_pid(), image_pid);
  EXPECT_EQ(engine_mode(), "video");
  const std::vector<std::string> args = engine_args();
  const ModelPaths paths = video_model_paths(models_);
  const std::vector<std::string> expected = {"--listen-ip", "127.0.0.1", "--listen-port", port_text(),
                                             "--diffusion-model", paths.diffusion_model.string(), "--t5xxl",
                                             paths.text_encoder.string(), "--vae", paths.vae.string(),
                                             "--vae-tiling", "--offload-to-cpu", "--flow-shift", "5.0"};
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());
}

TEST_P(EngineLifecycle, FailedSwitchLeavesNoEngineUntilTheNextSpawn) {
  make_image_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "image").ok());
  const pid_t image_pid = engine_pid();

  // No video set was created, so this switch fails, yet the image engine is already gone by then.
  // Both slots end up empty and the old engine is not brought back.
  auto video = ensure_engine_running_mode(app_, state_, "video");
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error(), "Local Wan 2.2 video model weights are not downloaded yet.");
  EXPECT_TRUE(reaped(image_pid));
  EXPECT_EQ(engine_pid(), -1);
  EXPECT_FALSE(engine_mode().has_value());
  EXPECT_EQ(*state_.last_engine_error.lock(), video.error());

  auto again = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_TRUE(again.ok());
  // True here shows that a new process was started rather than the old one reused; that successful
  // start also resets the stored error.
  EXPECT_TRUE(again.value());
  EXPECT_FALSE(state_.last_engine_error.lock()->has_value());
}

TEST_P(EngineLifecycle, AnEngineThatEndedIsReplaced) {
  make_image_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "image").ok());
  const pid_t first = engine_pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The killed child stays a zombie until someone waits for it. Waiting for state 'Z' makes sure
  // the next call meets an engine that has ended, not one still dying.
  ASSERT_TRUE(wait_until_ended(first));
  EXPECT_EQ(engine_mode(), "image");  // still recorded until the next call notices

  auto replaced = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_TRUE(replaced.value());
  EXPECT_TRUE(reaped(first));
  EXPECT_NE(engine_pid(), first);
  EXPECT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());
}

TEST_P(EngineLifecycle, ConcurrentCallersShareOneEngine) {
  make_image_set_complete(models_);
  // Each thread writes its own result, and both are read only after the joins, so the results need
  // no lock.
  Result<bool> first = false;
  Result<bool> second = false;
  std::thread a([&] { first = ensure_engine_running_mode(app_, state_, "image"); });
  std::thread b([&] { second = ensure_engine_running_mode(app_, state_, "image"); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok() && second.ok());
  // One caller must get true (it started the engine) and the other false (it found it running).
  // Two trues would mean two starts for one port.
  EXPECT_NE(first.value(), second.value());
}

TEST_P(EngineLifecycle, KillReapsTheEngineAndClearsTheMode) {
  make_image_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "image").ok());
  const pid_t pid = engine_pid();
  kill_engine_process(state_);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(engine_pid(), -1);
  EXPECT_FALSE(engine_mode().has_value());
  // Killing with an empty slot must be harmless, since TearDown calls it again after every test.
  kill_engine_process(state_);
  EXPECT_EQ(engine_pid(), -1);
}

}  // namespace
}  // namespace corvalent::testing

namespace corvalent::testing {
namespace {

TEST_P(EngineLifecycle, SpawnFailureNamesThePathAndTheSystemError) {
  make_image_set_complete(models_);
  // temp_ is an existing folder, so the path is there but cannot be executed, and the failure
  // comes from the launch itself.
  setenv("CORVALENT_SD_SERVER_BIN", temp_.c_str(), 1);
  auto launched = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_FALSE(launched.ok());
  // rfind(prefix, 0) == 0 is a starts-with test. The system's error text after the colon is left
  // open because it can vary.
  EXPECT_EQ(launched.error().rfind("Failed to launch sd-server (" + temp_.string() + "): ", 0), 0U) << launched.error();
  EXPECT_FALSE(state_.engine_child.lock()->has_value());
  EXPECT_FALSE(state_.engine_mode.lock()->has_value());
  EXPECT_EQ(*state_.last_engine_error.lock(), launched.error());
}

TEST_P(EngineLifecycle, TheEngineOutlivesTheTaskThatStartedIt) {
  make_image_set_complete(models_);
  Result<bool> launched = false;
  // On Linux a parent-death signal fires when the thread that created the child exits, not when
  // the whole process does. Joining the starting thread before the health wait would expose an
  // engine tied to it that way.
  std::thread task([&] { launched = ensure_engine_running_mode(app_, state_, "image"); });
  task.join();
  ASSERT_TRUE(launched.ok()) << launched.error();
  const pid_t pid = engine_pid();
  // The engine answers after the task has ended: it was not killed along with it.
  ASSERT_TRUE(wait_for_sd_server(state_, 60).ok());
  // Signal 0 only checks that the pid exists, which also holds for a zombie, so the state letter
  // is checked as well.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_NE(process_state(pid), 'Z');
}

// A listener on 127.0.0.1:`port` that shares its port, as the public server build's does.
class PortSquatter {
 public:
  // With SO_REUSEPORT on both sockets, Linux lets two listeners of the same user bind one port. A
  // second bind can then succeed, so a bind error alone cannot reveal the conflict. ok() is true
  // only when both bind and listen succeeded.
  explicit PortSquatter(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
  }
  ~PortSquatter() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_P(EngineLifecycle, RefusesToStartBesideAListenerOnTheEnginePort) {
  make_image_set_complete(models_);
  {
    // The squatter lives in an inner block so that its destructor frees the port before the second
    // launch.
    PortSquatter squatter(state_.engine_port);
    ASSERT_TRUE(squatter.ok());
    auto launched = ensure_engine_running_mode(app_, state_, "image");
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().rfind("Port " + port_text() + " on 127.0.0.1 is already in use", 0), 0U)
        << launched.error();
    EXPECT_EQ(*state_.last_engine_error.lock(), launched.error());
    EXPECT_EQ(engine_pid(), -1);
    // The slot being empty does not prove that nothing ran, so this also waits briefly for a start
    // record. temp_ is new for each test, so no earlier engine can have left one.
    EXPECT_FALSE(wait_for_file(args_file(), std::chrono::milliseconds(300)).has_value()) << "an engine was started";
  }
  auto launched = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_TRUE(launched.ok()) << launched.error();
  EXPECT_FALSE(state_.last_engine_error.lock()->has_value());
}

// The engine listens where the state says, so a program on the default port
// (a host running on the same desktop) does not stand in its way.
TEST_P(EngineLifecycle, RunsOnTheStatesPortBesideAListenerOnTheDefaultPort) {
  // The test proves nothing if the reserved port happens to be the default one, so that is ruled
  // out first.
  ASSERT_NE(state_.engine_port, kDefaultEnginePort);
  EXPECT_EQ(EngineState().engine_port, kDefaultEnginePort);
  make_image_set_complete(models_);
  PortSquatter squatter(kDefaultEnginePort);  // fails to bind only when another program holds the port
  // The squatter's own ok() is not asserted: if another program already holds the default port,
  // the situation under test exists anyway. What matters is that somebody is listening there.
  ASSERT_TRUE(port_holder(kDefaultEnginePort).has_value());

  auto launched = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_TRUE(launched.ok()) << launched.error();
  const std::vector<std::string> args = engine_args();
  ASSERT_GE(args.size(), 4U);
  // Arguments 0 to 3 are --listen-ip, its address, --listen-port and the port, so index 3 is the
  // port; the size check above guards the access.
  EXPECT_EQ(args[3], port_text());
  EXPECT_TRUE(finish_within(std::chrono::seconds(30), "the wait for the engine",
                            [this] { return wait_for_sd_server(state_, 20); })
                  .ok());
}

TEST_P(EngineLifecycle, RelativeExecutablePathStartsFromItsOwnFolder) {
  make_image_set_complete(models_);
  // The engine runs with its own folder as working directory. A relative path must therefore be
  // resolved against the host's directory before that change, or it would be looked up from the
  // wrong place.
  const fs::path relative = fs::relative(FAKE_SD_SERVER_PATH, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  setenv("CORVALENT_SD_SERVER_BIN", relative.c_str(), 1);
  auto launched = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_TRUE(launched.ok()) << launched.error();
  const std::string engine_dir = fs::path(FAKE_SD_SERVER_PATH).parent_path().string();
  EXPECT_EQ(engine_fact("cwd"), engine_dir);
  EXPECT_EQ(engine_fact("library_path"), engine_dir);
}

}  // namespace
}  // namespace corvalent::testing
