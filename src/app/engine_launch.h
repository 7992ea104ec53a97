// The engine's life tied to the application's: started at launch when the
// image model set is complete, killed on the exit event.
#pragma once

namespace corvalent {

class AppHandle;
struct EngineState;

// Main thread, from the setup hook. Never fails: a failed start writes one
// warning line to standard error.
void engine_start_at_launch(AppHandle& app, EngineState& state);

// Main thread, from the run-event callback on the exit event. Never fails.
void engine_stop_at_exit(EngineState& state);

}  // namespace corvalent
