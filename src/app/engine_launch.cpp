#include "app/engine_launch.h"

#include <cstdio>
#include <string>

#include "engine/engine_process.h"
#include "models/catalogue.h"
#include "models/engine_state.h"

namespace corvalent {

void engine_start_at_launch(AppHandle& app, EngineState& state) {
  if (!is_model_ready(resolve_models_dir(app))) return;
  auto started = ensure_engine_running_mode(app, state, "image");
  if (!started) {
    const std::string line = "[Corvalent Desktop] Local engine warning: " + started.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void engine_stop_at_exit(EngineState& state) { kill_engine_process(state); }

}  // namespace corvalent
