// Download progress of one model set, its JSON forms and its events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/guarded.h"

namespace corvalent {

class AppHandle;

inline constexpr std::string_view kImageProgressEvent = "local-model-progress";
inline constexpr std::string_view kVideoProgressEvent = "local-video-model-progress";

struct DownloadProgress {
  std::string status;  // idle, downloading, verifying, loading, ready, cancelled, error
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0.0;
  std::uint64_t speed_bytes_per_sec = 0;
  std::optional<std::string> current_file;
  std::uint64_t files_completed = 0;
  std::uint64_t files_total = 0;
  std::optional<std::string> error;

  bool operator==(const DownloadProgress&) const = default;
};

using SharedProgress = std::shared_ptr<Guarded<DownloadProgress>>;

DownloadProgress idle_image_progress();
DownloadProgress idle_video_progress();

// The event payload: compact JSON, the nine keys in declared order, absent
// texts as null, "percent" always with a fractional part.
std::string progress_event_payload(const DownloadProgress& progress);

// The same record as a JSON value with its keys in ascending byte order.
nlohmann::json progress_json(const DownloadProgress& progress);

// Copies the record under its lock and sends the copy as `event` after
// unlocking. A poisoned lock sends nothing.
void emit_progress(AppHandle& app, std::string_view event, Guarded<DownloadProgress>& progress);

}  // namespace corvalent
