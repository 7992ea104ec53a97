// The "main" window: a GTK window holding one WebKit web view with the bridge
// script, and the page's event listeners. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "context/application_context.h"
#include "shell/event_hub.h"

namespace corvalent {

class MainWindow {
 public:
  // Creates and shows the window and starts loading `config.url`.
  // `page_scripts` are added after the bridge script (top frame, document
  // end). `icon_rgba` (32 x 32 RGBA, or empty for none) must stay valid for
  // the window's life. `on_destroyed` runs once when the window is gone.
  MainWindow(WebKitWebContext* web_context, const WindowConfig& config, std::span<const std::uint8_t> icon_rgba,
             const std::string& bridge_script, const std::vector<std::string>& page_scripts,
             std::function<void()> on_destroyed);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  bool alive() const { return window_ != nullptr; }

  void navigate(const std::string& url);
  void focus();
  void close();

  // Delivers an event to the page's listeners, queued while a new document
  // is loading (listeners of the old one are forgotten when it is replaced).
  void emit(const std::string& event, const std::string& json_payload);
  EventHub& events() { return events_; }

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  void set_page_ready();

  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  EventHub events_;
  bool page_ready_ = false;
  std::vector<std::string> queued_scripts_;
  std::function<void()> on_destroyed_;
};

}  // namespace corvalent
