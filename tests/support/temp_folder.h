// Temporary folders for tests: made fresh with mkdtemp, removed with their
// contents when the owner goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace corvalent::testing {

// A new empty folder under the system's temporary folder; empty path on failure.
inline std::filesystem::path make_temp_folder(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("corvalent-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "test") : path_(make_temp_folder(tag)) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvalent::testing
