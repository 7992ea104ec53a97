// AppHandle: everything the subsystems see of the desktop platform.
//
// The GTK shell implements it for the real window; tests implement it with a
// recorder. It lives for the whole process (tests: until every task that was
// handed it has ended), so tasks may keep a reference to it.
//
// Threads: every member may be called from any thread. Members that touch the
// window post their work to the main thread and return without waiting for it,
// except open_url, which waits for the system's answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvalent {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with `json_payload` (JSON text) to every listener of every
  // window. Delivery failures are not reported.
  virtual void emit(const std::string& event, const std::string& json_payload) = 0;

  // Navigates the "main" window's web view to `url`. No-op when there is no
  // such window; failures are not reported.
  virtual void navigate_main(const std::string& url) = 0;

  // Gives the "main" window focus. Failures are not reported.
  virtual void focus_main() = 0;

  // Opens `url` with the system's default handler, naming no application.
  // Returns the error text when the system refuses it, none on success.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;

  // The application's resource folder, when it can be resolved.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  // The application data folder, when it can be resolved.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
};

}  // namespace corvalent
