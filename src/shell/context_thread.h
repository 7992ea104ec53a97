// Builds the application context on a dedicated, named thread with a fixed
// stack, and waits for it.
#pragma once

#include <cstddef>
#include <functional>

#include "context/application_context.h"
#include "util/result.h"

namespace corvalent {

inline constexpr std::size_t kContextThreadStackBytes = 8388608;  // 8 MiB

// Runs `build` on a thread named "context" whose stack is `stack_bytes`.
// Errors, as the report to write before exit status 101:
// - the thread cannot be created: "unable to create thread with 8MiB stack: "
//   and the system's error;
// - `build` fails (or throws): its failure report, then a line saying that the
//   generated application context failed during creation.
Result<ApplicationContext> build_context_on_thread(std::function<Result<ApplicationContext>()> build,
                                                   std::size_t stack_bytes = kContextThreadStackBytes);

}  // namespace corvalent
