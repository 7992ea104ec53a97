// Placeholder until the engine status lands.
#include "engine/engine_status.h"

namespace corvalent {

nlohmann::json local_engine_status(AppHandle&, EngineState&) {
  return nlohmann::json{{"status", "engine_missing"}, {"error", "local_engine_status is not built yet"}};
}

}  // namespace corvalent
