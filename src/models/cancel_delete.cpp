// Placeholder until the cancel and delete commands land.
#include "models/cancel_delete.h"

namespace corvalent {

// The reply is a fixed object: neither the app handle nor the engine state is read, so the answer
// is the same whether or not a download is running.
nlohmann::json cancel_local_model_download(AppHandle&, EngineState&) { return {{"cancelled", true}}; }
nlohmann::json cancel_local_video_model_download(AppHandle&, EngineState&) { return {{"cancelled", true}}; }
Result<nlohmann::json> delete_local_model(AppHandle&, EngineState&) { return err("delete_local_model is not built yet"); }
Result<nlohmann::json> delete_local_video_model(AppHandle&, EngineState&) {
  return err("delete_local_video_model is not built yet");
}

}  // namespace corvalent
