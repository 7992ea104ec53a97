/*
 * Passes window operations to the main window as posted closures, and serves URL and folder
 * requests directly on the calling thread. The posted operations report no result to their caller.
 */
#include "shell/gtk_app_handle.h"

#include <gio/gio.h>

#include "shell/desktop_paths.h"
#include "shell/main_window.h"
#include "shell/ui_thread.h"

namespace corvalent {

std::optional<std::string> launch_default_for_uri(const std::string& url) {
  // GLib would read only up to the NUL and open something else.
  if (url.find('\0') != std::string::npos) return "the URL holds a NUL byte";
  GError* error = nullptr;
  // An empty optional means success; a string is the failure text.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  std::string message = error != nullptr ? error->message : "the system could not open the URL";
  if (error != nullptr) g_error_free(error);
  return message;
}

void GtkAppHandle::emit(const std::string& event, const std::string& json_payload) {
  // The strings are captured by copy, since the caller's references may be gone when the closure
  // runs. The handle is captured as a bare pointer and must still exist then.
  ui::post([this, event, json_payload] { window_.emit(event, json_payload); });
}

void GtkAppHandle::navigate_main(const std::string& url) {
  ui::post([this, url] { window_.navigate(url); });
}

void GtkAppHandle::focus_main() {
  ui::post([this] { window_.focus(); });
}

std::optional<std::string> GtkAppHandle::open_url(const std::string& url) { return launch_default_for_uri(url); }

std::optional<std::filesystem::path> GtkAppHandle::resource_dir() { return current_resource_dir(); }

std::optional<std::filesystem::path> GtkAppHandle::app_data_dir() { return current_app_data_dir(); }

}  // namespace corvalent
