/*
 * Cancels or deletes either of two model sets, image and video, through one shared implementation.
 * Each public function picks its set's handles out of EngineState and passes them to the common
 * helpers. Cancelling only raises a flag and updates the shown progress; it does not wait for the
 * download to stop. Deleting is refused while the set's downloading flag is up, otherwise it stops
 * the engine where needed, removes the folder and puts the progress back to idle.
 */
#include "app/cancel_delete.h"

#include <filesystem>

#include "engine/engine_process.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "models/private_folder.h"
#include "shell/app_handle.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

// The parts of EngineState one set's cancel and delete touch.
struct SetHandles {
  // These are dereferenced to reach the shared objects, so a const SetHandles can still change the
  // state behind them.
  SharedProgress progress;
  SharedFlag downloading;
  SharedFlag cancel;
  std::string_view event;
};

SetHandles image_set(EngineState& s) {
  return {s.image_progress, s.image_downloading, s.image_cancel_requested, kImageProgressEvent};
}
SetHandles video_set(EngineState& s) {
  return {s.video_progress, s.video_downloading, s.video_cancel_requested, kVideoProgressEvent};
}

nlohmann::json cancel_download(AppHandle& app, const SetHandles& set) {
  // Raised before the lock is taken, so the request stands even if the lock is busy or poisoned.
  set.cancel->store(true, std::memory_order_release);
  auto lock = set.progress->lock();
  if (!lock.poisoned()) {
    // Any other status stays as it is, so a late cancel does not overwrite a finished one, though
    // the event is still sent.
    if (lock->status == "downloading" || lock->status == "verifying") {
      lock->status = "cancelled";
      lock->speed_bytes_per_sec = 0;
    }
    // Sent under the lock so no download update comes between the change and its event.
    app.emit(std::string(set.event), progress_event_payload(*lock));
  }
  return nlohmann::json{{"cancelled", true}};
}

Result<nlohmann::json> remove_set(AppHandle& app, const SetHandles& set, const fs::path& set_dir,
                                  const DownloadProgress& idle, const char* failure) {
  if (Status usable = check_set_folder(set_dir); !usable) return err(usable.error());
  // Measured first, as nothing is left to measure after the removal.
  const std::uint64_t freed = dir_disk_usage(set_dir);
  std::error_code ec;
  // A missing folder is no failure: the progress is still reset and the answer is still "deleted".
  // A failed removal returns before the reset, so the old progress stays.
  if (fs::exists(set_dir, ec)) {
    fs::remove_all(set_dir, ec);
    if (ec) return err(std::string(failure) + ec.message());
  }
  auto lock = set.progress->lock();
  if (!lock.poisoned()) {
    *lock = idle;
    app.emit(std::string(set.event), progress_event_payload(*lock));
  }
  return nlohmann::json{{"deleted", true}, {"freedBytes", freed}};
}

bool refuse_while_downloading(const SetHandles& set) {
  if (!set.downloading->load(std::memory_order_acquire)) return false;
  // Refusing also asks the download to stop, so a delete tried again after it has ended can go
  // through.
  set.cancel->store(true, std::memory_order_release);
  return true;
}

}  // namespace

nlohmann::json cancel_local_model_download(AppHandle& app, EngineState& state) {
  return cancel_download(app, image_set(state));
}

nlohmann::json cancel_local_video_model_download(AppHandle& app, EngineState& state) {
  return cancel_download(app, video_set(state));
}

Result<nlohmann::json> delete_local_model(AppHandle& app, EngineState& state) {
  const SetHandles set = image_set(state);
  if (refuse_while_downloading(set)) return err("Download is currently in progress. Cancel it first and try again.");
  kill_engine_process(state);
  return remove_set(app, set, model_paths(resolve_models_dir(app)).model_dir, idle_image_progress(),
                    "Failed to delete local model directory: ");
}

Result<nlohmann::json> delete_local_video_model(AppHandle& app, EngineState& state) {
  const SetHandles set = video_set(state);
  if (refuse_while_downloading(set)) return err("Video model download is currently in progress. Cancel it first.");
  std::optional<std::string> mode;
  {
    // The mode is copied out in a scope of its own, so this lock is released before the engine is
    // stopped.
    auto lock = state.engine_mode.lock();
    if (!lock.poisoned()) mode = *lock;
  }
  // An empty mode, as after a poisoned lock, does not equal "video", so the engine is left
  // running.
  if (mode == "video") kill_engine_process(state);
  return remove_set(app, set, video_model_paths(resolve_models_dir(app)).model_dir, idle_video_progress(),
                    "Failed to delete local video model directory: ");
}

}  // namespace corvalent
