// The local inference server as a child process: finding it, starting it in a
// mode, stopping it, and asking whether it is healthy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

// CORVALENT_SD_SERVER_BIN when it names an existing entry, else the first
// existing candidate of the resource, working and executable folders.
std::optional<std::filesystem::path> resolve_engine_binary(AppHandle& app);

// Makes the engine serve `mode` ("image" or "video"). True: spawned by this
// call; false: a live engine already serves the mode. Never waits for health.
// Blocks its caller while it holds the engine locks.
Result<bool> ensure_engine_running_mode(AppHandle& app, EngineState& state, const std::string& mode);

// Kills (SIGKILL) and reaps the engine process if there is one, and clears the mode.
void kill_engine_process(EngineState& state);

// Polls the health check every 400 ms until it answers or `timeout_seconds` pass.
Status wait_for_sd_server(std::uint16_t port, std::uint64_t timeout_seconds);

// One GET of /sdcpp/v1/models/status with a 2 s limit; true on any 2xx.
bool check_sd_server_healthy(std::uint16_t port);

}  // namespace corvalent
