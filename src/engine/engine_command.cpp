/*
 * Finds the engine executable and builds its argument list; nothing is started here. The search
 * takes a path from the environment first, then goes through candidates built from the resource
 * folder, the working folder and the running program's folder, and the first that exists wins. The
 * argument builder is independent of that search and refuses a mode whose model files are not
 * ready.
 */
#include "engine/engine_command.h"

#include <system_error>

#include "engine/engine_process.h"
#include "models/catalogue.h"
#include "models/hardware.h"
#include "shell/app_handle.h"
#include "util/text.h"

namespace corvalent {
namespace fs = std::filesystem;

namespace {

constexpr int kExecutableAncestors = 6;

// With no parts the executable is expected in base itself: /opt/app gives /opt/app/sd-server,
// while "resources" and "sd-engine" give /opt/app/resources/sd-engine/sd-server.
fs::path engine_under(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path out = base;
  for (std::string_view part : parts) out /= part;
  return out / "sd-server";
}

// A path as a command-line argument: its text, or empty when it is not UTF-8.
std::string path_argument(const fs::path& path) {
  const std::string& text = path.native();
  return text::is_valid_utf8(text) ? text : std::string();
}

std::optional<fs::path> own_executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> working_dir() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

}  // namespace

std::vector<fs::path> engine_candidates(const std::optional<fs::path>& resource_dir,
                                        const std::optional<fs::path>& working, const std::optional<fs::path>& exe_dir) {
  const std::string_view project = kDesktopProjectFolder;
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(engine_under(*resource_dir, {"resources", "sd-engine"}));
    out.push_back(engine_under(*resource_dir, {"sd-engine"}));
    out.push_back(engine_under(*resource_dir, {}));
  }
  if (working) {
    out.push_back(engine_under(*working, {"resources", "sd-engine"}));
    out.push_back(engine_under(*working, {project, "resources", "sd-engine"}));
    out.push_back(engine_under(*working, {"desktop", project, "resources", "sd-engine"}));
    // The root is its own parent, so there this candidate would repeat the one before.
    if (working->has_relative_path()) {
      out.push_back(engine_under(working->parent_path(), {"desktop", project, "resources", "sd-engine"}));
    }
  }
  if (exe_dir) {
    fs::path dir = *exe_dir;
    // An executable in /a/b yields nine paths, three each for /a/b, /a and /; the root then ends
    // the walk before the count does.
    for (int i = 0; i < kExecutableAncestors; ++i) {
      out.push_back(engine_under(dir, {"resources", "sd-engine"}));
      out.push_back(engine_under(dir, {"sd-engine"}));
      out.push_back(engine_under(dir, {"desktop", project, "resources", "sd-engine"}));
      if (!dir.has_relative_path()) break;  // the root has been walked
      dir = dir.parent_path();
    }
  }
  return out;
}

std::optional<fs::path> resolve_engine_binary(AppHandle& app) {
  // A path set here that does not exist is passed over without an error, and the candidates are
  // tried instead.
  if (const auto value = text::env_utf8("CORVALENT_SD_SERVER_BIN"); value && !value->empty()) {
    std::error_code ec;
    if (fs::exists(fs::path(*value), ec)) return fs::path(*value);
  }
  for (const fs::path& candidate : engine_candidates(app.resource_dir(), working_dir(), own_executable_dir())) {
    std::error_code ec;
    // The error_code form keeps a folder that cannot be examined from throwing; it counts as
    // absent and the search moves on.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> engine_command_args(std::string_view mode, std::uint16_t port,
                                                     const fs::path& models_dir, const HardwareInfo& hardware) {
  std::vector<std::string> args = {"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port)};
  if (mode == "video") {
    if (!is_video_model_ready(models_dir)) return err("Local Wan 2.2 video model weights are not downloaded yet.");
    const ModelPaths paths = video_model_paths(models_dir);
    // Offloading is unconditional for video, while the image command line below leaves it to the
    // detected hardware. The text encoder goes in as --t5xxl here and as --llm there, so the two
    // lists cannot simply be merged.
    args.insert(args.end(), {"--diffusion-model", path_argument(paths.diffusion_model), "--t5xxl",
                             path_argument(paths.text_encoder), "--vae", path_argument(paths.vae), "--vae-tiling",
                             "--offload-to-cpu", "--flow-shift", "5.0"});
    return args;
  }
  if (!is_model_ready(models_dir)) return err("Local model weights are not downloaded yet.");
  const ModelPaths paths = model_paths(models_dir);
  args.insert(args.end(), {"--diffusion-model", path_argument(paths.diffusion_model), "--llm",
                           path_argument(paths.text_encoder), "--vae", path_argument(paths.vae), "--vae-tiling"});
  if (hardware.offload_to_cpu) args.emplace_back("--offload-to-cpu");
  return args;
}

}  // namespace corvalent
