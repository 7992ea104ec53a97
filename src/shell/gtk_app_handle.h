// The AppHandle of the real window. Window work is posted to the main thread;
// open_url runs on the calling thread and waits for the system's answer.
#pragma once

#include "shell/app_handle.h"

namespace corvalent {

class MainWindow;

// Opens `url` with the system's default handler (no command line is built).
// The GLib error text on failure.
std::optional<std::string> launch_default_for_uri(const std::string& url);

class GtkAppHandle : public AppHandle {
 public:
  // `window` must outlive the handle (both live until the process ends).
  explicit GtkAppHandle(MainWindow& window) : window_(window) {}

  void emit(const std::string& event, const std::string& json_payload) override;
  void navigate_main(const std::string& url) override;
  void focus_main() override;
  std::optional<std::string> open_url(const std::string& url) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::optional<std::filesystem::path> app_data_dir() override;

 private:
  MainWindow& window_;
};

}  // namespace corvalent
