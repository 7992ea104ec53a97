/*
 * Answers a request to prepare a model set from the files on disk and, when some are incomplete,
 * starts one background download for that set. The calling thread checks the set, claims its flag
 * and replies; the spawned task downloads, runs the set's follow-up step, sends a last event and
 * frees the flag. Both sides share the set's progress record and its two atomic flags. The image
 * set's follow-up starts the engine and waits for it, while the video set's only marks the record
 * ready.
 */
#include "models/preparation.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "engine/engine_process.h"
#include "models/download.h"
#include "models/engine_state.h"
#include "util/runtime.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEngineReadyTimeoutSeconds = 45;

// An empty list counts as complete, since all_of holds for no elements.
bool set_complete(const fs::path& set_dir, std::span<const ModelFileSpec> files) {
  return std::all_of(files.begin(), files.end(), [&](const ModelFileSpec& spec) { return is_file_complete(set_dir, spec); });
}

// Runs change while the lock is held, so readers that take the lock see its fields change as one
// step. A poisoned lock skips the change, and the caller is not told.
template <class Fn>
void update(const SharedProgress& progress, Fn&& change) {
  auto lock = progress->lock();
  if (!lock.poisoned()) change(*lock);
}

// What one set's download task owns.
struct SetTask {
  // Not owned: the handle must outlive the detached task.
  AppHandle* app;
  fs::path set_dir;
  // A view, not a copy: the specs must stay alive until the task ends.
  std::span<const ModelFileSpec> files;
  std::string event;
  std::optional<std::string> mirror;
  SharedProgress progress;
  SharedFlag downloading;
  SharedFlag cancel;
  DownloadSources sources;
};

// Takes the set's download flag; true when this caller won and must start the task.
bool claim_download(const SetTask& task) {
  bool expected = false;
  // Testing and setting the flag is one atomic step, so of two simultaneous calls only one can
  // win.
  if (!task.downloading->compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return false;
  }
  // Cleared only after the claim is won; a losing call must not wipe a cancel request meant for
  // the running task.
  task.cancel->store(false, std::memory_order_release);
  update(task.progress, [](DownloadProgress& p) {
    p.status = "downloading";
    p.error.reset();
  });
  return true;
}

// A cancel arrives as an ordinary error whose text equals kCancelled, so that text must get here
// unaltered to be recorded as cancelled and not as an error.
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
    // The download and after_success both run inside the try, so a standard exception from either
    // is recorded as a failure and the flag is still freed below.
    const Status result = download_file_specs(*task.app, task.set_dir, task.files, task.event, task.mirror,
                                              task.progress, task.cancel, task.sources);
    if (result.ok()) after_success();
    else record_failure(task.progress, result.error());
  } catch (const std::exception& e) {
    record_failure(task.progress, std::string("Download failed: ") + e.what());
  }
  // Sent before the flag is freed: after that another call may claim the set and reset the record,
  // and this event would show the new run's state.
  emit_progress(*task.app, task.event, *task.progress);
  task.downloading->store(false, std::memory_order_release);
}

}  // namespace

nlohmann::json prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                   std::optional<std::string> mirror) {
  return prepare_local_model(app, state, quantize, std::move(mirror), DownloadSetup{});
}

nlohmann::json prepare_local_model(AppHandle& app, EngineState& state, std::optional<std::uint32_t> quantize,
                                   std::optional<std::string> mirror, const DownloadSetup& setup) {
  // Only echoed in the answer; the choice of files does not depend on it.
  const std::uint32_t q = quantize.value_or(4);
  const fs::path set_dir = model_paths(resolve_models_dir(app)).model_dir;
  if (set_complete(set_dir, setup.image_files)) {
    (void)ensure_engine_running_mode(app, state, "image");
    // The outcome of the start is dropped and the health check alone picks the answer, so an
    // engine not yet healthy gives loading.
    const bool healthy = check_sd_server_healthy(state.engine_port);
    return nlohmann::json{{"quantize", q}, {"status", healthy ? "ready" : "loading"}};
  }
  SetTask task{&app,         set_dir, setup.image_files, std::string(kImageProgressEvent), std::move(mirror),
               state.image_progress, state.image_downloading, state.image_cancel_requested, setup.sources};
  if (claim_download(task)) {
    EngineState* engine = &state;
    // Copied here, so the task waits on the port as it was at the time of the call.
    const std::uint16_t port = state.engine_port;
    // Detached: the command answers now; the task ends on its own.
    (void)runtime::spawn([task = std::move(task), engine, port] {
      // Capturing by reference works because run_set_task calls the inner lambda before it
      // returns, while the task's captures are alive.
      run_set_task(task, [&] {
        const Result<bool> started = ensure_engine_running_mode(*task.app, *engine, "image");
        if (!started) {
          record_error(task.progress, started.error());
          return;
        }
        const Status ready = wait_for_sd_server(port, kEngineReadyTimeoutSeconds);
        if (ready.ok()) record_ready(task.progress);
        else record_error(task.progress, ready.error());
      });
    });
  }
  // A call that lost the claim gets the same answer, since a download of the set is already under
  // way.
  return nlohmann::json{{"quantize", q}, {"status", "downloading"}};
}

nlohmann::json prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror) {
  return prepare_local_video_model(app, state, std::move(mirror), DownloadSetup{});
}

nlohmann::json prepare_local_video_model(AppHandle& app, EngineState& state, std::optional<std::string> mirror,
                                         const DownloadSetup& setup) {
  const fs::path set_dir = video_model_paths(resolve_models_dir(app)).model_dir;
  if (set_complete(set_dir, setup.video_files)) return nlohmann::json{{"status", "ready"}};
  SetTask task{&app,         set_dir, setup.video_files, std::string(kVideoProgressEvent), std::move(mirror),
               state.video_progress, state.video_downloading, state.video_cancel_requested, setup.sources};
  if (claim_download(task)) {
    (void)runtime::spawn([task = std::move(task)] { run_set_task(task, [&] { record_ready(task.progress); }); });
  }
  return nlohmann::json{{"status", "downloading"}};
}

}  // namespace corvalent
