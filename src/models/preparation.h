// The two preparation commands: answer at once, start a download when needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvalent {

class AppHandle;
struct EngineState;

// {"quantize": q, "status": "ready" | "loading" | "downloading"}.
nlohmann::json prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                   std::optional<std::string> mirror);

// {"status": "ready" | "downloading"}.
nlohmann::json prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror);

}  // namespace corvalent
