// Placeholder until the engine lifecycle lands.
#include "app/engine_launch.h"

namespace corvalent {

void engine_start_at_launch(AppHandle&, EngineState&) {}
void engine_stop_at_exit(EngineState&) {}

}  // namespace corvalent
