// download-bench DIR BASE_URL FILE_NAME SIZE: one model-set download of a
// single file through the host's downloader (hub URL form), for timing.
#include <iostream>
#include <string>

#include "models/download.h"
#include "support/quiet_app.h"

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
  corvalent::testing::QuietApp app;
  corvalent::EngineState state;
  const auto result = corvalent::download_file_specs(app, argv[1], std::span(&spec, 1), corvalent::kImageProgressEvent,
                                                     base, state.image_progress, state.image_cancel_requested, sources);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  return 0;
}
