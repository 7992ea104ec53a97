#include "engine/engine_status.h"

#include "engine/engine_process.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "models/hardware.h"
#include "models/progress.h"
#include "util/text.h"

namespace corvalent {
namespace {

using nlohmann::json;

// A copy of the shared record; the set's idle record when its lock is poisoned.
DownloadProgress snapshot(Guarded<DownloadProgress>& shared, DownloadProgress (*idle)()) {
  auto lock = shared.lock();
  if (lock.poisoned()) return idle();
  return *lock;
}

// A complete set that no download touches reads as finished.
void rewrite_as_finished(DownloadProgress& progress, std::uint64_t total_bytes, std::string status) {
  progress.downloaded_bytes = total_bytes;
  progress.total_bytes = total_bytes;
  progress.percent = 100.0;
  progress.speed_bytes_per_sec = 0;
  progress.files_completed = progress.files_total;
  progress.current_file.reset();
  progress.error.reset();
  progress.status = std::move(status);
}

template <class T>
std::optional<T> copy_or_empty(Guarded<std::optional<T>>& guarded) {
  auto lock = guarded.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string overall_status(bool engine_available, bool image_downloading, bool image_ready, bool engine_running,
                           const DownloadProgress& image) {
  if (!engine_available) return "engine_missing";
  if (image_downloading) return "downloading";
  if (image_ready) return engine_running ? "ok" : "loading";
  if (image.status == "error") return "error";
  return "needs_download";
}

}  // namespace

json local_engine_status(AppHandle& app, EngineState& state) {
  const HardwareInfo hardware = detect_hardware();
  const std::filesystem::path models_dir = resolve_models_dir(app);
  const bool image_ready = is_model_ready(models_dir);
  const bool engine_available = resolve_engine_binary(app).has_value();
  const std::uint64_t image_disk = disk_usage_bytes(models_dir);
  const bool image_downloading = state.image_downloading->load();

  bool engine_running = false;
  if (image_ready && engine_available) {
    // An engine that ended by itself is reported, and not started again by a
    // status call: the page asks for the status every few seconds, and an
    // engine that cannot load would otherwise be restarted on each call with
    // its failure never shown. The next generation or preparation starts it.
    (void)note_engine_exit(state, kEngineExitedMessage);
    // A failed launch is already stored as the last engine error and shows below.
    if (!image_downloading && !engine_exited_since_launch(state)) {
      (void)ensure_engine_running_mode(app, state, "image");
    }
    engine_running = check_sd_server_healthy(state.engine_port);
  }

  DownloadProgress image = snapshot(*state.image_progress, idle_image_progress);
  const DownloadProgress image_as_copied = image;
  if (image_ready && !image_downloading) {
    rewrite_as_finished(image, kImageModelTotalBytes, engine_running ? "ready" : engine_available ? "loading" : "error");
  }
  const std::optional<std::string> engine_error = copy_or_empty(state.last_engine_error);

  const bool video_ready = is_video_model_ready(models_dir);
  const bool video_downloading = state.video_downloading->load();
  const std::uint64_t video_disk = video_disk_usage_bytes(models_dir);
  DownloadProgress video = snapshot(*state.video_progress, idle_video_progress);
  if (video_ready && !video_downloading) rewrite_as_finished(video, kVideoModelTotalBytes, "ready");

  const std::optional<std::string> mode = copy_or_empty(state.engine_mode);
  json active_pipeline = nullptr;
  if (engine_running) active_pipeline = std::string(mode == "video" ? kVideoModelId : kImageModelId);

  json out = json::object();
  out["active_pipeline"] = active_pipeline;
  out["disk_usage_bytes"] = image_disk;
  out["download"] = progress_json(image);
  out["download_error"] = optional_text(image.error);
  out["download_status"] = image.status;
  out["engine"] = "sd.cpp-" + hardware.engine_backend;
  out["engine_available"] = engine_available;
  out["engine_error"] = optional_text(engine_error);
  out["engine_running"] = engine_running;
  out["hardware"] = hardware_json(hardware);
  out["license"] = "Apache-2.0";
  out["model"] = "FLUX.2 [klein] 4B";
  out["model_cached_q4"] = image_ready;
  out["model_cached_q8"] = false;
  out["models_dir"] = text::to_utf8_lossy(models_dir.native());
  out["status"] = overall_status(engine_available, image_downloading, image_ready, engine_running, image_as_copied);
  out["video_disk_usage_bytes"] = video_disk;
  out["video_download"] = progress_json(video);
  out["video_download_error"] = optional_text(video.error);
  out["video_download_status"] = video.status;
  out["video_license"] = "Apache-2.0";
  out["video_model"] = "Wan 2.2 TI2V-5B (Q4_K_M GGUF)";
  out["video_model_cached"] = video_ready;
  return out;
}

}  // namespace corvalent
