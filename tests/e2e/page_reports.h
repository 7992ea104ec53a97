// What the real-window tests read back: the report a test page POSTs, and
// files that stand-in programs write.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_run.h"

namespace corvalent::e2e {

// The next report the page POSTed, parsed with its members in the page's
// order; an empty object (and a test failure) when none came within `timeout`.
inline nlohmann::ordered_json report_from(WebServer& server, std::chrono::milliseconds timeout) {
  auto report = server.next_report(timeout);
  if (!report) {
    ADD_FAILURE() << "no report within the time limit";
    return nlohmann::ordered_json::object();
  }
  return nlohmann::ordered_json::parse(*report);
}

// The text of `path` once it exists, waiting up to `timeout`.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace corvalent::e2e
