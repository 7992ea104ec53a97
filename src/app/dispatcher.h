// The desktop command dispatcher: routes the twelve desktop commands by exact
// name, reads their arguments and runs their bodies.
//
// Synchronous commands run to the end on the calling thread (the main thread
// in the host); asynchronous ones run as runtime tasks and answer from there.
// The dispatcher holds no state. `app` and `state` must outlive every task it
// starts (in the host both live until the process ends).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/command_types.h"

namespace corvalent {

class AppHandle;
struct EngineState;

// True when `name` is exactly, byte for byte, one of the twelve commands.
bool is_desktop_command(std::string_view name);

// Runs `name` with `args` (the page's argument object). Returns false, without
// calling `answer`, when `name` is not one of the twelve; otherwise `answer` is
// called exactly once: before dispatch returns for a synchronous command,
// later from the command's task for an asynchronous one (or, when that task
// cannot be started, with an error before dispatch returns). `answer` may be
// called from any thread.
bool dispatch(AppHandle& app, EngineState& state, std::string_view name, nlohmann::json args, AnswerFn answer);

}  // namespace corvalent
