// Placeholder until the engine lifecycle lands: no engine can be started.
#include "engine/engine_process.h"

#include "models/engine_state.h"

namespace corvalent {

std::optional<std::filesystem::path> resolve_engine_binary(AppHandle&) { return std::nullopt; }

Result<bool> ensure_engine_running_mode(AppHandle&, EngineState&, const std::string&) {
  return err("The local engine is not built into this host yet.");
}

void kill_engine_process(EngineState&) {}

Status wait_for_sd_server(std::uint16_t, std::uint64_t) {
  return err("Timed out waiting for local sd-server to become ready.");
}

bool check_sd_server_healthy(std::uint16_t) { return false; }

}  // namespace corvalent
