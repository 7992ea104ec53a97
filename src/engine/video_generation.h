// Local video generation: the request record, its reader and the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

struct LocalVideoGeneratePayload {
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::uint32_t width = 640;
  std::uint32_t height = 384;
  std::uint32_t num_frames = 33;
  std::uint32_t steps = 15;
  float guide_scale = 5.0F;
  std::optional<std::int64_t> seed;
  std::optional<std::string> image;
};

// Reads the "payload" argument (object, or positional form of 8 or 9 elements).
Result<LocalVideoGeneratePayload> read_local_video_generate_payload(const nlohmann::json& value);

// Runs one video job on the local engine; the reply object or a message.
Result<nlohmann::json> local_generate_video(AppHandle& app, EngineState& state,
                                            const LocalVideoGeneratePayload& payload);

}  // namespace corvalent
