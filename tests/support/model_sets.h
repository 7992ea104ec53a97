// Model sets made complete for tests with sparse files of the exact catalogue
// sizes: the size is all the host checks, so nothing is written.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>

#include "models/catalogue.h"

namespace corvalent::testing {

inline void make_set_complete(const ModelPaths& paths, const std::array<ModelFileSpec, 3>& files) {
  std::filesystem::create_directories(paths.model_dir);
  for (const ModelFileSpec& spec : files) {
    const std::filesystem::path file = paths.model_dir / spec.file_name;
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(file, spec.size);
  }
}

inline void make_image_set_complete(const std::filesystem::path& models_dir) {
  make_set_complete(model_paths(models_dir), kImageModelFiles);
}

inline void make_video_set_complete(const std::filesystem::path& models_dir) {
  make_set_complete(video_model_paths(models_dir), kVideoModelFiles);
}

}  // namespace corvalent::testing
