// Placeholder until local image generation lands.
#include "engine/image_generation.h"

namespace corvalent {

Result<LocalGeneratePayload> read_local_generate_payload(const nlohmann::json& value) {
  if (!value.is_object()) return err("invalid type, expected struct LocalGeneratePayload");
  LocalGeneratePayload payload;
  if (!value.contains("prompt") || !value["prompt"].is_string()) return err("missing field `prompt`");
  payload.prompt = value["prompt"].get<std::string>();
  return payload;
}

std::string strip_data_url_prefix(std::string_view text) {
  const auto comma = text.find(',');
  return std::string(comma == std::string_view::npos ? text : text.substr(comma + 1));
}

Result<nlohmann::json> local_generate_image(AppHandle&, EngineState&, const LocalGeneratePayload&) {
  return err("local_generate_image is not built yet");
}

}  // namespace corvalent
