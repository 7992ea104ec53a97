// RecordingApp: an AppHandle for tests that records what the host asked of
// the platform. Thread-safe: tasks may emit while the test reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace corvalent::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingApp : public AppHandle {
 public:
  void emit(const std::string& event, const std::string& json_payload) override;
  void navigate_main(const std::string& url) override;
  void focus_main() override;
  std::optional<std::string> open_url(const std::string& url) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::optional<std::filesystem::path> app_data_dir() override;

  // Snapshots of what was recorded so far.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  std::vector<std::string> navigations() const;
  std::vector<std::string> opened_urls() const;
  int focus_count() const;

  // Waits until at least `count` navigations were recorded; false on time-out.
  bool wait_for_navigations(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until an event named `name` has been recorded `count` times.
  bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const;

  // Set-up: what the platform answers.
  std::optional<std::filesystem::path> resource_folder;
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::string> open_url_error;  // none: every URL opens

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> navigations_;
  std::vector<std::string> opened_urls_;
  int focus_count_ = 0;
};

}  // namespace corvalent::testing
