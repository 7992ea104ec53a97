// EngineState: the one piece of state that outlives a command.
//
// `run` builds exactly one and it lives until the process ends. The download
// part (progress records and flags) is shared by reference count so that a
// download task keeps its own handles after the command that started it has
// answered. The engine locks are always taken in the order engine_child,
// engine_mode, last_engine_error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/progress.h"
#include "util/guarded.h"
#include "util/process.h"

namespace corvalent {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The engine's TCP port on 127.0.0.1 unless whoever builds the state says otherwise.
inline constexpr std::uint16_t kDefaultEnginePort = 18421;

struct EngineState {
  EngineState() = default;
  // Tests give each engine a free port of its own; the host keeps the default.
  explicit EngineState(std::uint16_t port) : engine_port(port) {}

  Guarded<std::optional<ChildProcess>> engine_child;
  Guarded<std::optional<std::string>> engine_mode;
  Guarded<std::optional<std::string>> last_engine_error;

  SharedProgress image_progress = std::make_shared<Guarded<DownloadProgress>>(idle_image_progress());
  SharedFlag image_downloading = std::make_shared<std::atomic<bool>>(false);
  SharedFlag image_cancel_requested = std::make_shared<std::atomic<bool>>(false);

  SharedProgress video_progress = std::make_shared<Guarded<DownloadProgress>>(idle_video_progress());
  SharedFlag video_downloading = std::make_shared<std::atomic<bool>>(false);
  SharedFlag video_cancel_requested = std::make_shared<std::atomic<bool>>(false);

  const std::uint16_t engine_port = kDefaultEnginePort;
};

}  // namespace corvalent
