// Shared pieces of the engine tests: temporary folders, model sets made
// complete with sparse files of the catalogue sizes, and waiting on files.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "support/model_sets.h"
#include "support/temp_folder.h"

namespace corvalent::testing {

inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits until `path` exists (written by rename, so whole) and returns its text.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = read_text(path)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The environment knobs of the fake server, cleared so each test starts from its defaults.
inline void clear_fake_server_environment() {
  for (const char* name :
       {"FAKE_SD_DIALECT", "FAKE_SD_ARGS_FILE", "FAKE_SD_PORT_FILE", "FAKE_SD_BODY_FILE", "FAKE_SD_SEEDS_FILE", "FAKE_SD_POLLED_FILE",
        "FAKE_SD_LOAD_MS", "FAKE_SD_EXIT_AT_LOAD", "FAKE_SD_EXIT_WITH_PARENT", "FAKE_SD_HEALTH_STATUS",
        "FAKE_SD_HEALTH_STALL_MS", "FAKE_SD_RUNNING_POLLS", "FAKE_SD_NO_PROGRESS", "FAKE_SD_JOB_OUTCOME", "FAKE_SD_OMIT_SEED", "FAKE_SD_OMIT_MIME",
        "FAKE_SD_RESULT_BYTES", "FAKE_SD_PAD_BYTES", "FAKE_SD_PAD_SUBMIT_BYTES", "FAKE_SD_DEEP_PROGRESS",
        "FAKE_SD_DEEP_SUBMIT", "FAKE_SD_SUBMIT_STATUS", "FAKE_SD_SUBMIT_BODY", "FAKE_SD_POLL_SCRIPT",
        "FAKE_SD_EXIT_ON_SUBMIT", "FAKE_SD_EXIT_ON_POLL"}) {
    unsetenv(name);
  }
}

// Runs `task` on its own thread and gives it at most `limit`: a task that is
// late is a test failure at once, named by `what`. The call still waits for
// the task to end (every wait of the engine code has its own bound), so that
// nothing it touches is destroyed under it.
template <class Task>
auto finish_within(std::chrono::milliseconds limit, const std::string& what, Task task) -> decltype(task()) {
  std::packaged_task<decltype(task())()> packaged(std::move(task));
  auto result = packaged.get_future();
  std::thread runner(std::move(packaged));
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
  }
  runner.join();
  return result.get();
}

// The two dialects the fake engine speaks: the one the host was first written
// against, and the public server build's.
inline const std::vector<std::string>& fake_dialects() {
  static const std::vector<std::string> dialects = {"classic", "public"};
  return dialects;
}

// One row of a table of failures: the fake engine's settings and the message
// the command must fail with (only its beginning when the rest is the
// HTTP client's own description).
struct FailureCase {
  std::vector<std::pair<std::string, std::string>> env;
  std::string message;
  bool prefix_only;
};

inline void expect_failure_message(const std::string& error, const FailureCase& expected) {
  if (expected.prefix_only) {
    EXPECT_EQ(error.rfind(expected.message, 0), 0U) << error;
    EXPECT_GT(error.size(), expected.message.size());
  } else {
    EXPECT_EQ(error, expected.message);
  }
}

}  // namespace corvalent::testing
