// Fixture of the tests in which the host itself starts the fake engine: each
// test's engine gets a free port of its own, so the tests run side by side and
// beside a host that holds the default engine port. Models folder and fake
// server are wired through the environment.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine_process.h"
#include "engine/engine_test_support.h"
#include "models/engine_state.h"
#include "support/loopback_port.h"
#include "support/recording_app.h"

namespace corvalent::testing {

// Parameterised by the fake engine's dialect ("classic" or "public").
class EnginePortTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_NE(port_.port(), 0) << "no free port on 127.0.0.1";
    clear_fake_server_environment();
    setenv("FAKE_SD_DIALECT", GetParam().c_str(), 1);
    temp_ = make_temp_folder("engine");
    models_ = temp_ / "models";
    setenv("CORVALENT_MODELS_DIR", models_.c_str(), 1);
    setenv("CORVALENT_SD_SERVER_BIN", FAKE_SD_SERVER_PATH, 1);
    setenv("FAKE_SD_ARGS_FILE", args_file().c_str(), 1);
    setenv("FAKE_SD_BODY_FILE", body_file().c_str(), 1);
  }

  void TearDown() override {
    kill_engine_process(state_);
    clear_fake_server_environment();
    std::filesystem::remove_all(temp_);
  }

  bool public_dialect() const { return GetParam() == "public"; }

  // The seed of the last submitted body.
  std::int64_t submitted_seed() {
    const auto body = nlohmann::json::parse(read_text(body_file()).value_or("{}"), nullptr, false);
    return body.is_object() && body.contains("seed") ? body["seed"].get<std::int64_t>() : -2;
  }

  std::filesystem::path args_file() const { return temp_ / "engine-args"; }
  std::filesystem::path body_file() const { return temp_ / "submitted-body"; }

  pid_t engine_pid() {
    auto child = state_.engine_child.lock();
    return child->has_value() ? (*child)->pid : -1;
  }

  std::optional<std::string> engine_mode() { return *state_.engine_mode.lock(); }

  // The arguments the running fake engine was started with.
  std::vector<std::string> engine_args() {
    std::vector<std::string> args;
    for (const std::string& line : lines_of(wait_for_file(args_file()).value_or(""))) {
      if (line.starts_with("arg=")) args.push_back(line.substr(4));
    }
    return args;
  }

  // One "name=" line of the fake engine's record of its start.
  std::string engine_fact(const std::string& name) {
    for (const std::string& line : lines_of(wait_for_file(args_file()).value_or(""))) {
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    }
    return "";
  }

  // The next engine start gets these fake-server settings.
  void restart_engine_with(const std::vector<std::pair<std::string, std::string>>& env) {
    kill_engine_process(state_);
    clear_fake_server_environment();
    setenv("FAKE_SD_DIALECT", GetParam().c_str(), 1);
    setenv("FAKE_SD_ARGS_FILE", args_file().c_str(), 1);
    setenv("FAKE_SD_BODY_FILE", body_file().c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path temp_;
  std::filesystem::path models_;
  std::string port_text() const { return std::to_string(state_.engine_port); }

  PortReservation port_;  // before state_, which is built with its port
  RecordingApp app_;
  EngineState state_{port_.port()};
};

// The process state letter of /proc/<pid>/stat ('Z' for a zombie).
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until `pid` has ended (a zombie not yet reaped).
inline bool wait_until_ended(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_state(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_state(pid) == 'Z';
}

// The process is gone and reaped: not our child any more and not in /proc.
inline bool reaped(pid_t pid) {
  errno = 0;
  const bool not_a_child = waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
  return not_a_child && !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Runs every test of `suite` against both dialects of the fake engine.
#define ENGINE_TESTS_FOR_BOTH_DIALECTS(suite)                                    \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::testing::ValuesIn(fake_dialects()), \
                           [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })

}  // namespace corvalent::testing
