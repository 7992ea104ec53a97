// Placeholder until model set preparation lands.
#include "models/preparation.h"

namespace corvalent {

nlohmann::json prepare_local_model(AppHandle&, EngineState&, std::optional<std::uint32_t> quantize,
                                   std::optional<std::string>) {
  return nlohmann::json{{"quantize", quantize.value_or(4)}, {"status", "unavailable"}};
}

nlohmann::json prepare_local_video_model(AppHandle&, EngineState&, std::optional<std::string>) {
  return nlohmann::json{{"status", "unavailable"}};
}

}  // namespace corvalent
