/*
 * Chooses folders in functions that take their inputs as arguments, with thin wrappers that supply
 * this process's executable link, build constants and environment.
 */
#include "shell/desktop_paths.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace corvalent {
namespace fs = std::filesystem;

fs::path resource_dir_for(const fs::path& executable, const fs::path& build_dir, const fs::path& install_dir) {
  std::error_code ec;
  const fs::path exe = fs::weakly_canonical(executable, ec);
  const fs::path build = fs::weakly_canonical(build_dir, ec);
  if (!exe.empty() && !build.empty()) {
    // Compares whole path components: with build folder /b/out, /b/out/bin/app is inside because
    // bin remains, but /b/out2/app is not.
    const auto [build_end, exe_at] = std::mismatch(build.begin(), build.end(), exe.begin(), exe.end());
    if (build_end == build.end() && exe_at != exe.end()) return build_dir;
  }
  return install_dir;
}

std::optional<fs::path> app_data_dir_for(const char* xdg_data_home, const char* home) {
  // An empty value is not an absolute path either, so it falls through to HOME.
  if (xdg_data_home != nullptr && fs::path(xdg_data_home).is_absolute()) {
    return fs::path(xdg_data_home) / kBundleIdentifier;
  }
  if (home != nullptr && *home != '\0') return fs::path(home) / ".local" / "share" / kBundleIdentifier;
  return std::nullopt;
}

fs::path current_resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A failed link read passes an empty path, which selects the install folder.
  return resource_dir_for(ec ? fs::path() : exe, CORVALENT_BUILD_DIR, CORVALENT_INSTALL_DATA_DIR);
}

std::optional<fs::path> current_app_data_dir() {
  return app_data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace corvalent
