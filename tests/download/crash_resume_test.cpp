// A download killed with SIGKILL at every step of starting a file, and at
// random moments, resumes into the right file: after each run the final file
// is byte-identical or absent, never wrong.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "download_fixture.h"

namespace corvalent::testing {
namespace {

pid_t start_driver(const fs::path& dir, const std::string& base, const std::vector<std::uint64_t>& sizes,
                   const std::string& kill_at = "") {
  std::vector<std::string> args = {DOWNLOAD_DRIVER, dir.string(), base};
  for (const auto size : sizes) args.push_back(std::to_string(size));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (kill_at.empty()) ::unsetenv("DOWNLOAD_DRIVER_KILL");
    else ::setenv("DOWNLOAD_DRIVER_KILL", kill_at.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool killed(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(CrashResume, KilledAtEveryStepOfStartingAFile) {
  peers::ModelHub hub;
  hub.start();
  const std::uint64_t size = 6 * kChunkSize + 777;
  const std::string name = "file0-" + std::to_string(size) + ".bin";
  const std::vector<std::string> steps = {
      "before:rename:.chunks.json", "after:rename:.chunks.json", "before:create:.part",
      "after:create:.part",         "before:set-length:.part",   "after:set-length:.part",
  };
  for (const auto& step : steps) {
    TempFolder dir;
    const fs::path partial = dir.path() / (name + ".part");
    const fs::path state_path = dir.path() / (name + ".chunks.json");
    // An earlier run wrote and recorded chunks 0-3; then its partial file lost its length.
    ASSERT_EQ(wait_exit(start_driver(dir.path(), hub.base_url(), {size})), 0);
    fs::rename(dir.path() / name, partial);
    ASSERT_TRUE(save_chunk_state(state_path, ChunkState{size, kChunkSize, {0, 1, 2, 3}}).ok());
    fs::resize_file(partial, size - 1);

    EXPECT_TRUE(killed(start_driver(dir.path(), hub.base_url(), {size}, step))) << step << " was reached";
    EXPECT_FALSE(fs::exists(dir.path() / name)) << step;
    ASSERT_EQ(wait_exit(start_driver(dir.path(), hub.base_url(), {size})), 0) << step;
    EXPECT_TRUE(has_hub_content(dir.path() / name, name, size)) << "killed " << step;
  }
}

TEST(CrashResume, KilledAtRandomMomentsThenCompleted) {
  // Each connection at 12 MiB/s: a chunk takes about 0.7 s, so kills land between and inside chunks.
  peers::ModelHub hub(peers::ModelHub::Options{12u << 20});
  hub.start();
  TempFolder dir;
  const std::vector<std::uint64_t> sizes = {3000000, 20 * kChunkSize + 12345};
  const std::string big = "file1-" + std::to_string(sizes[1]) + ".bin";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(100, 1200);
  for (int round = 0; round < 14; ++round) {
    const pid_t pid = start_driver(dir.path(), hub.base_url(), sizes);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    // Whatever was recorded before the kill is on disk with the right bytes.
    const fs::path partial = dir.path() / (big + ".part");
    if (fs::exists(partial)) {
      EXPECT_TRUE(recorded_chunks_are_right(partial, dir.path() / (big + ".chunks.json"), big, sizes[1]))
          << "round " << round;
    }
    EXPECT_FALSE(fs::exists(dir.path() / big) && !has_hub_content(dir.path() / big, big, sizes[1]))
        << "a final file is always the right file";
  }
  const pid_t last = start_driver(dir.path(), hub.base_url(), sizes);
  EXPECT_EQ(wait_exit(last), 0);
  EXPECT_TRUE(has_hub_content(dir.path() / "file0-3000000.bin", "file0-3000000.bin", sizes[0]));
  EXPECT_TRUE(has_hub_content(dir.path() / big, big, sizes[1]));
  EXPECT_FALSE(fs::exists(dir.path() / (big + ".chunks.json")));
}

}  // namespace
}  // namespace corvalent::testing
