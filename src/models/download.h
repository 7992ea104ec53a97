// Downloading one model set: file by file into partial files, verified by
// size and renamed to their final names, with progress on the set's event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/catalogue.h"
#include "models/engine_state.h"
#include "models/file_writer.h"
#include "models/progress.h"
#include "models/sources.h"
#include "util/result.h"

namespace corvalent {

namespace net {
class HttpClient;
}

// The outcome text of a download stopped by its set's cancel flag.
inline constexpr std::string_view kCancelled = "cancelled";

using TransferClock = std::chrono::steady_clock;

// What every file download of one model-set download shares: where progress
// goes, the cancel flag, the bytes received since the source was chosen, and
// the set's counts before the current file.
struct TransferContext {
  AppHandle* app;
  std::string event;
  SharedProgress progress;
  SharedFlag cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  TransferClock::time_point transfer_start;
  std::uint64_t completed_files = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t catalogue_total = 0;
  FileWriter* files = &real_files();  // every write of partial and chunk-state files

  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
};

// round(1000 × downloaded / total) / 10 with halves away from zero; 0 when total is 0.
double progress_percent(std::uint64_t downloaded, std::uint64_t total);

// received / max(elapsed seconds, 0.2), truncated.
std::uint64_t progress_speed(std::uint64_t received, double elapsed_seconds);

// Writes the "downloading" values for `file_name` with `file_bytes` of the
// current file done, then emits. A poisoned progress lock skips the write.
void publish_file_progress(const TransferContext& ctx, std::string_view file_name, std::uint64_t file_bytes);

// Downloads `catalogue` into `set_dir` from the source `mirror` names
// (resolve_mirror_base), skipping complete files. Success leaves status
// "loading" (or "ready" when every file was already complete). The error is
// one of the fixed messages, or exactly "cancelled". Blocks its caller.
Status download_file_specs(AppHandle& app, const std::filesystem::path& set_dir,
                           std::span<const ModelFileSpec> catalogue, std::string_view event,
                           const std::optional<std::string>& mirror, const SharedProgress& progress,
                           const SharedFlag& cancel, const DownloadSources& sources = {},
                           FileWriter& files = real_files());

// One streamed GET of `url` into `partial` (truncated first); the bytes are
// on disk (fdatasync) when it succeeds.
Status download_file_single(const std::shared_ptr<net::HttpClient>& client, const std::string& url,
                            const std::filesystem::path& partial, std::string_view file_name, std::uint64_t size,
                            const TransferContext& ctx);

}  // namespace corvalent
