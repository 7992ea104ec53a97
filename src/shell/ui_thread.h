// The one way to run code on the main (GTK) thread.
#pragma once

#include <functional>

namespace corvalent::ui {

// Queues `fn` to run on the main thread at its next loop iteration, whichever
// thread calls it (the main thread included: it never runs inline, so callers
// never re-enter themselves). A task queued after the loop has ended never
// runs; it is destroyed when the process ends.
void post(std::function<void()> fn);

// Records the calling thread as the main thread. Called once, by the shell,
// on the thread that runs the GTK loop.
void mark_main_thread();

// True on the thread recorded by mark_main_thread.
bool on_main_thread();

}  // namespace corvalent::ui
