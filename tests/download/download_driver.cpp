// download-driver DIR BASE_URL SIZE...: downloads files "file<i>-<SIZE>.bin"
// (hub form) from BASE_URL into DIR as one model set. Exit 0 on success, 1
// with the message on standard error otherwise.
//
// DOWNLOAD_DRIVER_KILL=<when>:<op>:<suffix> makes the process SIGKILL itself
// at the first file operation <op> (a FaultFiles name) on a path ending in
// <suffix>, <when> being "before" or "after" it.
#include <signal.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "fault_files.h"
#include "models/download.h"
#include "support/quiet_app.h"

namespace {

struct KillPoint {
  std::string when, op, suffix;
  bool matches(std::string_view w, std::string_view o, const std::filesystem::path& path) const {
    return w == when && o == op && path.string().ends_with(suffix);
  }
};

std::optional<KillPoint> kill_point() {
  const char* value = std::getenv("DOWNLOAD_DRIVER_KILL");
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  const auto first = text.find(':');
  const auto second = text.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  return KillPoint{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

}  // namespace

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
  corvalent::testing::FaultFiles files;
  if (const auto point = kill_point()) {
    files.before = [point](std::string_view op, const std::filesystem::path& path) -> std::optional<std::string> {
      if (point->matches("before", op, path)) ::raise(SIGKILL);
      return std::nullopt;
    };
    files.after = [point](std::string_view op, const std::filesystem::path& path) {
      if (point->matches("after", op, path)) ::raise(SIGKILL);
      return false;
    };
  }
  const std::string base = argv[2];
  const corvalent::DownloadSources sources{base, base + "/unused-mirror", base + "/models", base + "/unused-cdn"};
  corvalent::testing::QuietApp app;
  corvalent::EngineState state;
  const corvalent::Status result =
      corvalent::download_file_specs(app, argv[1], specs, corvalent::kImageProgressEvent, base, state.image_progress,
                                     state.image_cancel_requested, sources, files);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  return 0;
}
