// download-bench DIR BASE_URL FILE_NAME SIZE: one model-set download of a
// single file through the host's downloader (hub URL form), for timing.
#include <iostream>
#include <string>

#include "models/download.h"
#include "shell/app_handle.h"

namespace {

class QuietApp : public corvalent::AppHandle {
 public:
  void emit(const std::string&, const std::string&) override {}
  void navigate_main(const std::string&) override {}
  void focus_main() override {}
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: download-bench DIR BASE_URL FILE_NAME SIZE\n";
    return 2;
  }
  const std::string base = argv[2];
  const std::string name = argv[3];
  const std::string hub_path = "bench/files/resolve/main/" + name;
  const corvalent::ModelFileSpec spec{name, hub_path, std::nullopt, std::stoull(argv[4])};
  const corvalent::DownloadSources sources{base, base + "/unused-mirror", base + "/models", base + "/unused-cdn"};
  QuietApp app;
  corvalent::EngineState state;
  const auto result = corvalent::download_file_specs(app, argv[1], std::span(&spec, 1), corvalent::kImageProgressEvent,
                                                     base, state.image_progress, state.image_cancel_requested, sources);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  return 0;
}
