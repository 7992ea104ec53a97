/*
 * Builds the starting progress records of the two model sets and turns a record into JSON, as
 * event text or as a value. Both forms come from one template, so a field added there appears in
 * each.
 */
#include "models/progress.h"

#include "models/catalogue.h"
#include "shell/app_handle.h"

namespace corvalent {
namespace {

DownloadProgress idle_progress(std::uint64_t total_bytes) {
  DownloadProgress progress;
  progress.status = "idle";
  progress.total_bytes = total_bytes;
  progress.files_total = 3;
  return progress;
}

// The type parameter decides the key order: ordered_json keeps the order of the assignments below,
// json sorts by key.
template <class Json>
Json to_json(const DownloadProgress& p) {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json out = Json::object();
  out["status"] = p.status;
  out["downloadedBytes"] = p.downloaded_bytes;
  out["totalBytes"] = p.total_bytes;
  out["percent"] = p.percent;
  out["speedBytesPerSec"] = p.speed_bytes_per_sec;
  out["currentFile"] = optional_text(p.current_file);
  out["filesCompleted"] = p.files_completed;
  out["filesTotal"] = p.files_total;
  out["error"] = optional_text(p.error);
  return out;
}

}  // namespace

DownloadProgress idle_image_progress() { return idle_progress(kImageModelTotalBytes); }
DownloadProgress idle_video_progress() { return idle_progress(kVideoModelTotalBytes); }

std::string progress_event_payload(const DownloadProgress& progress) {
  // dump throws when a text is not valid UTF-8, so the record's strings must be.
  return to_json<nlohmann::ordered_json>(progress).dump();
}

nlohmann::json progress_json(const DownloadProgress& progress) { return to_json<nlohmann::json>(progress); }

void emit_progress(AppHandle& app, std::string_view event, Guarded<DownloadProgress>& progress) {
  DownloadProgress snapshot;
  {
    // The inner scope frees the lock before emit runs, so a slow emit cannot hold up the
    // download's own updates.
    auto lock = progress.lock();
    if (lock.poisoned()) return;
    snapshot = *lock;
  }
  app.emit(std::string(event), progress_event_payload(snapshot));
}

}  // namespace corvalent
