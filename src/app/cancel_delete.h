// Cancel a running model download; delete a downloaded model set.
#pragma once

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

// {"cancelled": true}. Never fails.
nlohmann::json cancel_local_model_download(AppHandle& app, EngineState& state);
nlohmann::json cancel_local_video_model_download(AppHandle& app, EngineState& state);

// {"deleted": true, "freedBytes": n}, or the refusal / removal message.
Result<nlohmann::json> delete_local_model(AppHandle& app, EngineState& state);
Result<nlohmann::json> delete_local_video_model(AppHandle& app, EngineState& state);

}  // namespace corvalent
