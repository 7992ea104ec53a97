/*
 * Stands in for the platform in tests: calls from the host are added to in-memory lists under one
 * mutex, and a test reads them back as copies or blocks until enough have arrived. The answers
 * given to the host come from public fields that are read as they stand, so a test sets them while
 * no other thread is calling in.
 */
#include "support/recording_app.h"

#include <algorithm>

namespace corvalent::testing {

void RecordingApp::emit(const std::string& event, const std::string& json_payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, json_payload});
  changed_.notify_all();
}

void RecordingApp::navigate_main(const std::string& url) {
  std::lock_guard lock(mutex_);
  navigations_.push_back(url);
  changed_.notify_all();
}

void RecordingApp::focus_main() {
  std::lock_guard lock(mutex_);
  // Wakes nobody: neither wait method looks at the focus count, so a notification could not change
  // their result.
  ++focus_count_;
}

std::optional<std::string> RecordingApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return open_url_error;
}

std::optional<std::filesystem::path> RecordingApp::resource_dir() { return resource_folder; }
std::optional<std::filesystem::path> RecordingApp::app_data_dir() { return data_folder; }

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecordingApp::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [&](const RecordedEvent& e) { return e.name == name; });
  return out;
}

std::vector<std::string> RecordingApp::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::vector<std::string> RecordingApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

int RecordingApp::focus_count() const {
  std::lock_guard lock(mutex_);
  return focus_count_;
}

bool RecordingApp::wait_for_navigations(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so navigations recorded earlier count; on time-out it
  // is tested once more and that result is returned.
  return changed_.wait_for(lock, timeout, [&] { return navigations_.size() >= count; });
}

bool RecordingApp::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Recounts the list at each wake-up, because events with other names notify as well.
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.name == name; })) >= count;
  });
}

}  // namespace corvalent::testing
