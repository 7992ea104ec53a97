// The host's library entry: builds the state, the context and the window, and
// runs the event loop. Does not return.
#pragma once

namespace corvalent {

[[noreturn]] void run();

}  // namespace corvalent
