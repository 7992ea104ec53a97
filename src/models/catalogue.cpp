/*
 * Works out where the model sets live, whether a set is complete and how much disk it takes,
 * asking the file system afresh on each call. The models folder joined with a set's id gives the
 * set folder; readiness compares each catalogue file with its listed size, while disk use adds up
 * the regular files found there, whatever their names. Both pass the folder check first, so a
 * refused folder reads as not ready and as 0 bytes.
 */
#include "models/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <system_error>

#include "models/private_folder.h"
#include "shell/app_handle.h"
#include "util/text.h"

namespace corvalent {
namespace fs = std::filesystem;

// The order matters: paths_for takes entry 0 as the VAE, 1 as the diffusion model and 2 as the
// text encoder. The sizes must be exact, since is_file_complete compares for equality, and they
// add up to kImageModelTotalBytes.
const std::array<ModelFileSpec, 3> kImageModelFiles = {{
    {"flux2-vae.safetensors", "Comfy-Org/flux2-dev/resolve/main/split_files/vae/flux2-vae.safetensors",
     "desktop-models/flux2-klein-4b-q4/flux2-vae.safetensors", 336213556ULL},
    {"flux-2-klein-4b-Q4_0.gguf", "tarnox/FLUX.2-klein-4B-GGUF/resolve/main/flux-2-klein-4b-Q4_0.gguf",
     "desktop-models/flux2-klein-4b-q4/flux-2-klein-4b-Q4_0.gguf", 2460378560ULL},
    {"Qwen3-4B-Q4_K_M.gguf", "unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf",
     "desktop-models/flux2-klein-4b-q4/Qwen3-4B-Q4_K_M.gguf", 2497281312ULL},
}};

// Same order as the image set, with sizes that add up to kVideoModelTotalBytes. These entries have
// no cdn_path.
const std::array<ModelFileSpec, 3> kVideoModelFiles = {{
    {"wan2.2_vae.safetensors",
     "Comfy-Org/Wan_2.2_ComfyUI_Repackaged/resolve/main/split_files/vae/wan2.2_vae.safetensors", std::nullopt,
     1409400960ULL},
    {"Wan2.2-TI2V-5B-Q4_K_M.gguf", "QuantStack/Wan2.2-TI2V-5B-GGUF/resolve/main/Wan2.2-TI2V-5B-Q4_K_M.gguf",
     std::nullopt, 3433116000ULL},
    {"umt5-xxl-encoder-Q5_K_M.gguf", "quevik/umt5-xxl-encoder-gguf/resolve/main/umt5-xxl-encoder-Q5_K_M.gguf",
     std::nullopt, 4145878880ULL},
}};

namespace {

ModelPaths paths_for(const fs::path& models_dir, std::string_view id, const std::array<ModelFileSpec, 3>& files) {
  const fs::path dir = models_dir / id;
  return ModelPaths{dir, dir / files[0].file_name, dir / files[1].file_name, dir / files[2].file_name};
}

// Under the temporary models folder, a set folder that is not the user's own
// counts as absent: nothing behind a link planted there is read.
bool usable(const fs::path& set_dir) { return check_set_folder(set_dir).ok(); }

std::uint64_t set_disk_usage(const fs::path& set_dir) { return usable(set_dir) ? dir_disk_usage(set_dir) : 0; }

bool all_complete(const fs::path& dir, const std::array<ModelFileSpec, 3>& files) {
  if (!usable(dir)) return false;
  for (const ModelFileSpec& spec : files) {
    if (!is_file_complete(dir, spec)) return false;
  }
  return true;
}

}  // namespace

fs::path resolve_models_dir(AppHandle& app) {
  if (const auto value = text::env_utf8("CORVALENT_MODELS_DIR")) {
    const std::string_view trimmed = text::trim_unicode(*value);
    // A variable that is set but blank falls through to the application data folder instead of
    // yielding an empty path.
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (const auto data_dir = app.app_data_dir()) return *data_dir / "models";
  return fallback_models_dir();
}

fs::path fallback_models_dir() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "corvalent-desktop-models";
}

ModelPaths model_paths(const fs::path& models_dir) { return paths_for(models_dir, kImageModelId, kImageModelFiles); }

ModelPaths video_model_paths(const fs::path& models_dir) {
  return paths_for(models_dir, kVideoModelId, kVideoModelFiles);
}

bool is_file_complete(const fs::path& folder, const ModelFileSpec& spec) {
  std::error_code ec;
  const fs::path path = folder / spec.file_name;
  const fs::file_status status = fs::status(path, ec);
  // The error_code overloads turn a missing file or a failed lookup into false instead of an
  // exception. The length test that follows refuses a longer file as well as a shorter one.
  if (ec || !fs::is_regular_file(status)) return false;
  const std::uintmax_t length = fs::file_size(path, ec);
  return !ec && length == spec.size;
}

bool is_model_ready(const fs::path& models_dir) {
  return all_complete(model_paths(models_dir).model_dir, kImageModelFiles);
}

bool is_video_model_ready(const fs::path& models_dir) {
  return all_complete(video_model_paths(models_dir).model_dir, kVideoModelFiles);
}

std::uint64_t dir_disk_usage(const fs::path& folder) {
  // readdir, not std::filesystem: its iterator ends at the first entry that
  // cannot be read, where an unreadable entry is only skipped here.
  constexpr int kFailuresInARow = 16;  // past that the listing itself is broken
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  std::uint64_t total = 0;
  int failures = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Only a value cleared before each call tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // A good entry resets the count, so scattered failures are skipped and only the sixteenth in
      // a row ends the loop. The sum gathered up to then is still returned.
      if (errno == 0 || ++failures >= kFailuresInARow) break;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Looking the name up relative to the open folder keeps to the folder being listed, even if
    // its path is renamed meanwhile. An entry that has vanished since it was listed is skipped.
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
  }
  ::closedir(listing);
  return total;
}

std::uint64_t disk_usage_bytes(const fs::path& models_dir) { return set_disk_usage(model_paths(models_dir).model_dir); }

std::uint64_t video_disk_usage_bytes(const fs::path& models_dir) {
  return set_disk_usage(video_model_paths(models_dir).model_dir);
}

}  // namespace corvalent
