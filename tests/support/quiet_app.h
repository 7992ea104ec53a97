// QuietApp: an AppHandle that drops everything, for drivers and benchmarks
// that run the host's code outside a window.
#pragma once

#include "shell/app_handle.h"

namespace corvalent::testing {

class QuietApp : public AppHandle {
 public:
  void emit(const std::string&, const std::string&) override {}
  void navigate_main(const std::string&) override {}
  void focus_main() override {}
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
};

}  // namespace corvalent::testing
