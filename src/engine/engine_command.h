// The pure parts of starting the engine: where the executable may lie and
// which command line each mode gets. engine_process.cpp applies them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvalent {

struct HardwareInfo;

// The desktop project folder's name in the development layout.
inline constexpr std::string_view kDesktopProjectFolder = "corvalent-desktop";

inline constexpr std::string_view kEngineMissingMessage =
    "Local inference engine binary (sd-server) not found. Run `./dev.sh install-engine PATH` or reinstall "
    "Corvalent Desktop.";

// The candidate paths in search order: the resource folder's three, the working
// folder's four, then three for the executable's folder and each ancestor (six
// folders at most). A folder that is unknown contributes nothing.
std::vector<std::filesystem::path> engine_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                     const std::optional<std::filesystem::path>& working_dir,
                                                     const std::optional<std::filesystem::path>& exe_dir);

// The arguments after the program for `mode` ("video", anything else gets the
// image command line). Fails with the mode's not-downloaded message when its
// model set is incomplete in `models_dir`.
Result<std::vector<std::string>> engine_command_args(std::string_view mode, std::uint16_t port,
                                                     const std::filesystem::path& models_dir,
                                                     const HardwareInfo& hardware);

}  // namespace corvalent
