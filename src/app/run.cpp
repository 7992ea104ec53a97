// Placeholder until the desktop shell lands.
#include "app/run.h"

#include <cstdio>
#include <cstdlib>

#include "models/engine_state.h"

namespace corvalent {

void run() {
  EngineState state;
  std::fputs("Corvalent Desktop: the window is not built yet; the core library is.\n", stderr);
  std::exit(0);
}

}  // namespace corvalent
