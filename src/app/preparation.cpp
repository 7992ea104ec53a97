#include "app/preparation.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "engine/engine_process.h"
#include "models/download.h"
#include "models/engine_state.h"
#include "models/private_folder.h"
#include "util/runtime.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEngineReadyTimeoutSeconds = 45;

bool set_complete(const fs::path& set_dir, std::span<const ModelFileSpec> files) {
  return std::all_of(files.begin(), files.end(), [&](const ModelFileSpec& spec) { return is_file_complete(set_dir, spec); });
}

template <class Fn>
void update(const SharedProgress& progress, Fn&& change) {
  auto lock = progress->lock();
  if (!lock.poisoned()) change(*lock);
}

// What one set's download task owns.
struct SetTask {
  AppHandle* app;
  fs::path set_dir;
  std::span<const ModelFileSpec> files;
  std::string event;
  std::optional<std::string> mirror;
  SharedProgress progress;
  SharedFlag downloading;
  SharedFlag cancel;
  DownloadSources sources;
};

// What a won claim changed, so that it can be undone when the task cannot start.
struct Claim {
  bool cancel_was;
  std::optional<DownloadProgress> progress_was;  // none when the record was poisoned
};

// Takes the set's download flag; a claim when this caller won and must start the task.
std::optional<Claim> claim_download(const SetTask& task) {
  bool expected = false;
  if (!task.downloading->compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return std::nullopt;
  }
  Claim claim{task.cancel->exchange(false, std::memory_order_acq_rel), std::nullopt};
  update(task.progress, [&](DownloadProgress& p) {
    claim.progress_was = p;
    p.status = "downloading";
    p.error.reset();
  });
  return claim;
}

// Puts back what the claim changed and releases the flag.
void undo_claim(const SetTask& task, const Claim& claim) {
  if (claim.progress_was) update(task.progress, [&](DownloadProgress& p) { p = *claim.progress_was; });
  task.cancel->store(claim.cancel_was, std::memory_order_release);
  task.downloading->store(false, std::memory_order_release);
}

// Starts `body` as the set's detached download task; when no task can start,
// the claim is undone and the command answers the error.
template <class Body>
Status start_set_task(const SetTask& task, const Claim& claim, Body&& body) {
  auto started = runtime::try_spawn(std::forward<Body>(body));
  if (started) return {};  // detached: the command answers now; the task ends on its own
  undo_claim(task, claim);
  return err("Failed to start the download: " + started.error());
}

void record_failure(const SharedProgress& progress, const std::string& message) {
  const bool cancelled = message == kCancelled;
  update(progress, [&](DownloadProgress& p) {
    p.status = cancelled ? "cancelled" : "error";
    p.speed_bytes_per_sec = 0;
    if (cancelled) p.error.reset();
    else p.error = message;
  });
}

void record_ready(const SharedProgress& progress) {
  update(progress, [](DownloadProgress& p) {
    p.status = "ready";
    p.error.reset();
  });
}

void record_error(const SharedProgress& progress, const std::string& message) {
  update(progress, [&](DownloadProgress& p) {
    p.status = "error";
    p.error = message;
  });
}

// Runs the download and `after_success`, then sends the last event and
// releases the flag, whatever happened.
template <class AfterSuccess>
void run_set_task(const SetTask& task, AfterSuccess&& after_success) {
  try {
    const Status result = download_file_specs(*task.app, task.set_dir, task.files, task.event, task.mirror,
                                              task.progress, task.cancel, task.sources);
    if (result.ok()) after_success();
    else record_failure(task.progress, result.error());
  } catch (const std::exception& e) {
    record_failure(task.progress, std::string("Download failed: ") + e.what());
  }
  emit_progress(*task.app, task.event, *task.progress);
  task.downloading->store(false, std::memory_order_release);
}

}  // namespace

Result<nlohmann::json> prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                           std::optional<std::string> mirror) {
  return prepare_local_model(app, state, quantize, std::move(mirror), DownloadSetup{});
}

Result<nlohmann::json> prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                           std::optional<std::string> mirror, const DownloadSetup& setup) {
  const std::uint32_t q = quantize.value_or(4);
  const fs::path set_dir = model_paths(resolve_models_dir(app)).model_dir;
  if (Status usable = check_set_folder(set_dir); !usable) return err(usable.error());
  if (set_complete(set_dir, setup.image_files)) {
    (void)ensure_engine_running_mode(app, state, "image");
    const bool healthy = check_sd_server_healthy(state.engine_port);
    return nlohmann::json{{"quantize", q}, {"status", healthy ? "ready" : "loading"}};
  }
  SetTask task{&app,         set_dir, setup.image_files, std::string(kImageProgressEvent), std::move(mirror),
               state.image_progress, state.image_downloading, state.image_cancel_requested, setup.sources};
  if (const auto claim = claim_download(task)) {
    EngineState* engine = &state;
    const Status started = start_set_task(task, *claim, [task, engine] {
      run_set_task(task, [&] {
        const Result<bool> started = ensure_engine_running_mode(*task.app, *engine, "image");
        if (!started) {
          record_error(task.progress, started.error());
          return;
        }
        const Status ready = wait_for_sd_server(*engine, kEngineReadyTimeoutSeconds);
        if (ready.ok()) record_ready(task.progress);
        else record_error(task.progress, ready.error());
      });
    });
    if (!started) return err(started.error());
  }
  return nlohmann::json{{"quantize", q}, {"status", "downloading"}};
}

Result<nlohmann::json> prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror) {
  return prepare_local_video_model(app, state, std::move(mirror), DownloadSetup{});
}

Result<nlohmann::json> prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror,
                                                 const DownloadSetup& setup) {
  const fs::path set_dir = video_model_paths(resolve_models_dir(app)).model_dir;
  if (Status usable = check_set_folder(set_dir); !usable) return err(usable.error());
  if (set_complete(set_dir, setup.video_files)) return nlohmann::json{{"status", "ready"}};
  SetTask task{&app,         set_dir, setup.video_files, std::string(kVideoProgressEvent), std::move(mirror),
               state.video_progress, state.video_downloading, state.video_cancel_requested, setup.sources};
  if (const auto claim = claim_download(task)) {
    const Status started =
        start_set_task(task, *claim, [task] { run_set_task(task, [&] { record_ready(task.progress); }); });
    if (!started) return err(started.error());
  }
  return nlohmann::json{{"status", "downloading"}};
}

}  // namespace corvalent
