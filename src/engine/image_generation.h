// Local image generation: the request record, its reader and the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

inline constexpr std::string_view kGenerationProgressEvent = "local-generation-progress";

struct LocalGeneratePayload {
  std::string prompt;
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::uint32_t steps = 4;
  std::uint32_t quantize = 4;
  std::optional<std::int64_t> seed;
  std::vector<std::string> reference_images;
};

// The values one generation runs with, derived once from the payload.
struct ImageGenerationSettings {
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::uint32_t steps = 4;
  std::int64_t seed = -1;
  std::string mode;                           // "edit" or "txt2img"
  std::vector<std::string> reference_images;  // at most three, data-URL heads removed
  std::string prompt;                         // trimmed
};

ImageGenerationSettings image_generation_settings(const LocalGeneratePayload& payload);

// The img_gen submission body (keys in ascending byte order).
nlohmann::json image_submission_body(const ImageGenerationSettings& settings);

// Reads the "payload" argument (object or positional form). The error is the
// reader's own message, e.g. "missing field `prompt`".
Result<LocalGeneratePayload> read_local_generate_payload(const nlohmann::json& value);

// The text after the first comma, or the whole text when it has none.
std::string strip_data_url_prefix(std::string_view text);

// Runs one image job on the local engine; the reply object or a message.
Result<nlohmann::json> local_generate_image(AppHandle& app, EngineState& state, const LocalGeneratePayload& payload);

}  // namespace corvalent
