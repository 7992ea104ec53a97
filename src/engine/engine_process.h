// The local inference server as a child process: finding it, starting it in a
// mode, stopping it, and asking whether it is healthy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The beginnings of the messages that report an engine process that ended by itself.
inline constexpr std::string_view kEngineExitedMessage = "sd-server exited";
inline constexpr std::string_view kExitedBeforeReadyMessage = "sd-server exited before it was ready";

// When the engine process in `state` has ended by itself: reaps it, empties
// the child slot and the mode, stores `message` followed by " (exit status 3)"
// or " (killed by signal 9)" as the last engine error, and returns that text.
// Nothing when there is no engine or it still runs. Takes the engine locks in
// their order.
std::optional<std::string> note_engine_exit(EngineState& state, std::string_view message);

// True when the last engine error reports an engine that ended by itself
// (set by note_engine_exit, cleared by the next spawn).
bool engine_exited_since_launch(EngineState& state);

// Polls the health check every 400 ms until it answers or `timeout_seconds` pass.
Status wait_for_sd_server(std::uint16_t port, std::uint64_t timeout_seconds);

// As above on the state's port; an engine process that ends meanwhile ends the
// wait at the next tick with note_engine_exit's text (kExitedBeforeReadyMessage).
Status wait_for_sd_server(EngineState& state, std::uint64_t timeout_seconds);

// Whether the engine answers: GET /sdcpp/v1/models/status, and when that route
// is unknown (404, the public server build has none) GET /sdcpp/v1/capabilities.
// Any 2xx head means healthy; no body is read. 2 s for both together.
bool check_sd_server_healthy(std::uint16_t port);

}  // namespace corvalent
