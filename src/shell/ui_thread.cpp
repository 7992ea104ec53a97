#include "shell/ui_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace corvalent::ui {
namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// An idle source on the default context rather than g_main_context_invoke:
// invoke runs the function on the calling thread whenever no thread owns the
// context (before the loop starts, after it ends), which would put GTK calls
// on a worker thread.
void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

}  // namespace corvalent::ui
