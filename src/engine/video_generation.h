// Local video generation: the request record, its reader and the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The negative prompt sent when the payload has none (137 characters, 403 bytes).
inline constexpr std::string_view DEFAULT_VIDEO_NEGATIVE_PROMPT =
    "色调艳丽，过曝，静态，细节模糊不清，字幕，风格，作品，画作，画面，静止，整体发灰，最差质量，低质量，JPEG压缩残留，丑陋的，"
    "残缺的，多余的手指，画得不好的手部，画得不好的脸部，畸形的，毁容的，形态畸形的肢体，手指融合，静止不动的画面，杂乱的背景，"
    "三条腿，背景人很多，倒着走";

// The values one video job runs with, derived once from the payload.
struct VideoGenerationSettings {
  std::uint32_t width = 640;
  std::uint32_t height = 384;
  std::uint32_t num_frames = 33;
  std::uint32_t steps = 15;
  float guide_scale = 5.0F;
  std::int64_t seed = -1;
  std::string mode;  // "txt2vid" or "img2vid"
  std::string prompt;  // trimmed
  std::string negative_prompt;
  std::optional<std::string> init_image;  // img2vid only, data-URL head removed
};

VideoGenerationSettings video_generation_settings(const LocalVideoGeneratePayload& payload);

// The frame count for a requested one: 9, 13, ..., 81, the nearest, ties up.
std::uint32_t video_frame_count(std::uint32_t requested);

// The vid_gen submission body (keys in ascending byte order).
nlohmann::json video_submission_body(const VideoGenerationSettings& settings);

// Reads the "payload" argument (object, or positional form of 8 or 9 elements).
Result<LocalVideoGeneratePayload> read_local_video_generate_payload(const nlohmann::json& value);

// Runs one video job on the local engine; the reply object or a message.
Result<nlohmann::json> local_generate_video(AppHandle& app, EngineState& state,
                                            const LocalVideoGeneratePayload& payload);

}  // namespace corvalent
