// download-driver DIR BASE_URL SIZE...: downloads files "file<i>-<SIZE>.bin"
// (hub form) from BASE_URL into DIR as one model set. Exit 0 on success, 1
// with the message on standard error otherwise.
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "models/download.h"
#include "support/quiet_app.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: download-driver DIR BASE_URL SIZE...\n";
    return 2;
  }
  std::deque<std::string> texts;
  std::vector<corvalent::ModelFileSpec> specs;
  for (int i = 3; i < argc; ++i) {
    const std::string& name = texts.emplace_back("file" + std::to_string(i - 3) + "-" + argv[i] + ".bin");
    const std::string& hub = texts.emplace_back("owner/repo/resolve/main/" + name);
    specs.push_back({name, hub, std::nullopt, std::stoull(argv[i])});
  }
  const std::string base = argv[2];
  const corvalent::DownloadSources sources{base, base + "/unused-mirror", base + "/models", base + "/unused-cdn"};
  corvalent::testing::QuietApp app;
  corvalent::EngineState state;
  const corvalent::Status result =
      corvalent::download_file_specs(app, argv[1], specs, corvalent::kImageProgressEvent, base, state.image_progress,
                                     state.image_cancel_requested, sources);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  return 0;
}
