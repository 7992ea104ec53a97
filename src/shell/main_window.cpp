/*
 * Builds the window and its web view, injects the scripts, and ties event delivery to the page's
 * load progress. A committed load drops the old listeners and queue, and a finished one runs
 * whatever was queued since. Destruction nulls the widget pointers, which is what alive() reports
 * and the public actions test first.
 */
#include "shell/main_window.h"

#include <cmath>
#include <utility>

#include "shell/webkit_compat.h"

namespace corvalent {
namespace {

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

void add_script(WebKitUserContentManager* manager, const std::string& source, WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

constexpr int kIconSide = 32;

// The pixbuf refers to these bytes without copying them, so they must outlive it. Only 32 x 32 x 4
// = 4096 bytes are accepted; other sizes, empty included, set no icon.
void set_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
  if (rgba.size() != static_cast<std::size_t>(kIconSide * kIconSide * 4)) return;
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                             kIconSide * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

}  // namespace

MainWindow::MainWindow(WebKitWebContext* web_context, const WindowConfig& config,
                       std::span<const std::uint8_t> icon_rgba, const std::string& bridge_script,
                       const std::vector<std::string>& page_scripts, std::function<void()> on_destroyed)
    : label_(config.label), on_destroyed_(std::move(on_destroyed)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, pixels(config.width), pixels(config.height));
  GdkGeometry hints{};
  hints.min_width = pixels(config.min_width);
  hints.min_height = pixels(config.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window_, icon_rgba);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Document start puts the bridge in place before the page's own scripts and the document-end
  // scripts run.
  add_script(manager, bridge_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  for (const std::string& script : page_scripts) add_script(manager, script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager, nullptr));
  g_object_unref(manager);

  // Both signals carry a bare pointer to this object, so it must not go away while the widgets can
  // still emit them. They are connected before the load starts, so its commit is seen.
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, config.url.c_str());
}

void MainWindow::navigate(const std::string& url) {
  if (alive()) webkit_web_view_load_uri(view_, url.c_str());
}

void MainWindow::focus() {
  if (alive()) gtk_window_present(window_);
}

void MainWindow::close() {
  // This emits "destroy", so on_destroy has already cleared the pointers when the call returns.
  if (alive()) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::emit(const std::string& event, const std::string& json_payload) {
  if (!alive()) return;
  // Listeners are looked up at emit time, not when the queue is run, so a handler registered later
  // does not get this event.
  auto script = events_.delivery_script(event, json_payload);
  if (!script) return;
  if (page_ready_) {
    compat::evaluate_script(view_, *script);
  } else {
    queued_scripts_.push_back(std::move(*script));
  }
}

void MainWindow::set_page_ready() {
  page_ready_ = true;
  // The queue is emptied before the loop, so each script is taken once, in emit order.
  for (const std::string& script : std::exchange(queued_scripts_, {})) compat::evaluate_script(view_, script);
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Until the commit, a page that had finished loading still receives events. Queued scripts
    // name handler ids of the old document, so they go together with its listeners.
    window->page_ready_ = false;
    window->queued_scripts_.clear();
    window->events_.clear();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    window->set_page_ready();
  }
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // The pointers are cleared before the callback, so code it runs already sees alive() as false.
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->page_ready_ = false;
  window->queued_scripts_.clear();
  // Taking the callback out of the member keeps a repeated "destroy" signal from running it again.
  if (auto done = std::exchange(window->on_destroyed_, nullptr)) done();
}

}  // namespace corvalent
