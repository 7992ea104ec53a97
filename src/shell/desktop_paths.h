// The application's resource and data folders on Linux.
#pragma once

#include <filesystem>
#include <optional>

namespace corvalent {

inline constexpr const char* kBundleIdentifier = "ai.corvalent.desktop";

// `build_dir` when `executable` lies inside it (a build tree), else `install_dir`.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable,
                                       const std::filesystem::path& build_dir,
                                       const std::filesystem::path& install_dir);

// $XDG_DATA_HOME/ai.corvalent.desktop when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/ai.corvalent.desktop; none without either.
std::optional<std::filesystem::path> app_data_dir_for(const char* xdg_data_home, const char* home);

// The two folders for this process (executable from /proc/self/exe, the
// folders of this build, the environment).
std::filesystem::path current_resource_dir();
std::optional<std::filesystem::path> current_app_data_dir();

}  // namespace corvalent
