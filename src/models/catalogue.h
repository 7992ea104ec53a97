// The two model sets the host knows, the models folder, readiness and disk use.
// Nothing here creates anything on disk or reports an error: every problem
// becomes a plain value (false, 0, a fallback folder). Under the temporary
// models folder, a set whose folder fails check_set_folder (private_folder.h)
// is neither ready nor counted.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvalent {

class AppHandle;

// One file of a model set, in catalogue order: VAE, diffusion model, text encoder.
struct ModelFileSpec {
  std::string_view file_name;
  std::string_view hub_path;
  std::optional<std::string_view> cdn_path;
  std::uint64_t size;
};

inline constexpr std::string_view kImageModelId = "flux2-klein-4b-q4";
inline constexpr std::string_view kVideoModelId = "wan22-ti2v-5b-q4";
inline constexpr std::uint64_t kImageModelTotalBytes = 5293873428ULL;
inline constexpr std::uint64_t kVideoModelTotalBytes = 8988395840ULL;

extern const std::array<ModelFileSpec, 3> kImageModelFiles;
extern const std::array<ModelFileSpec, 3> kVideoModelFiles;

struct ModelPaths {
  std::filesystem::path model_dir;
  std::filesystem::path vae;
  std::filesystem::path diffusion_model;
  std::filesystem::path text_encoder;
};

// CORVALENT_MODELS_DIR (trimmed, when not blank), else the application data
// folder's "models", else the temporary folder's "corvalent-desktop-models".
std::filesystem::path resolve_models_dir(AppHandle& app);

// The temporary folder's "corvalent-desktop-models": the models folder of
// last resort. Any user of the machine can create that name first, so every
// use of a set folder there is checked first (private_folder.h).
std::filesystem::path fallback_models_dir();

ModelPaths model_paths(const std::filesystem::path& models_dir);
ModelPaths video_model_paths(const std::filesystem::path& models_dir);

// The file `spec` names exists in `folder` (links followed) as a regular file of exactly its size.
bool is_file_complete(const std::filesystem::path& folder, const ModelFileSpec& spec);
bool is_model_ready(const std::filesystem::path& models_dir);
bool is_video_model_ready(const std::filesystem::path& models_dir);

// Sum of the lengths of the regular files directly in `folder` (links and
// sub-folders count 0); 0 when it cannot be listed.
std::uint64_t dir_disk_usage(const std::filesystem::path& folder);
std::uint64_t disk_usage_bytes(const std::filesystem::path& models_dir);
std::uint64_t video_disk_usage_bytes(const std::filesystem::path& models_dir);

}  // namespace corvalent
