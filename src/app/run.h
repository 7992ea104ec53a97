// The host's library entry: builds the state, the context and the window, and
// runs the event loop. Does not return.
#pragma once

#include "shell/app.h"

namespace corvalent {

[[noreturn]] void run();

// The same, with additions for test and benchmark hosts.
[[noreturn]] void run(ShellExtensions extensions);

}  // namespace corvalent
