// The engine status command: one object for the engine and both model sets.
#pragma once

#include <nlohmann/json.hpp>

namespace corvalent {

class AppHandle;
struct EngineState;

// The 23-member status object (keys in ascending byte order). Never fails.
nlohmann::json local_engine_status(AppHandle& app, EngineState& state);

}  // namespace corvalent
