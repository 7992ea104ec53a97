// Placeholder until local video generation lands.
#include "engine/video_generation.h"

namespace corvalent {

Result<LocalVideoGeneratePayload> read_local_video_generate_payload(const nlohmann::json& value) {
  if (!value.is_object()) return err("invalid type, expected struct LocalVideoGeneratePayload");
  LocalVideoGeneratePayload payload;
  if (!value.contains("prompt") || !value["prompt"].is_string()) return err("missing field `prompt`");
  payload.prompt = value["prompt"].get<std::string>();
  return payload;
}

Result<nlohmann::json> local_generate_video(AppHandle&, EngineState&, const LocalVideoGeneratePayload&) {
  return err("local_generate_video is not built yet");
}

}  // namespace corvalent
