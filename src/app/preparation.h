// The two preparation commands: answer at once, start a download when needed.
//
// Each command answers without waiting for a download. When its set is not
// complete and no download of it runs, it takes the set's download flag
// (compare-and-swap), clears the cancel flag, marks the progress
// "downloading" and starts the set's download task detached. The task writes
// one final status ("ready", "error" or "cancelled"), sends it as the set's
// last event and only then releases the flag. The image task, after a
// complete download, makes the engine serve image mode and waits up to 45 s
// for its health check. Any thread; the image ready path blocks for one
// engine start and one health check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "models/catalogue.h"
#include "models/sources.h"
#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

// What the downloads of the two sets fetch and from where. The defaults are
// the real catalogue and sources; tests give small catalogues on loopback.
// The spans must outlive every download task started with them.
struct DownloadSetup {
  std::span<const ModelFileSpec> image_files = kImageModelFiles;
  std::span<const ModelFileSpec> video_files = kVideoModelFiles;
  DownloadSources sources;
};

// {"quantize": q, "status": "ready" | "loading" | "downloading"}; q defaults to 4.
// The only error: the download task could not be started ("Failed to start
// the download: ..."); the flag, the cancel flag and the record are then as
// they were before the call.
Result<nlohmann::json> prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                           std::optional<std::string> mirror);
Result<nlohmann::json> prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                           std::optional<std::string> mirror, const DownloadSetup& setup);

// {"status": "ready" | "downloading"}. Never touches the engine. Errors as above.
Result<nlohmann::json> prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror);
Result<nlohmann::json> prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror,
                                                 const DownloadSetup& setup);

}  // namespace corvalent
