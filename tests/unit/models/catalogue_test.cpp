#include "models/catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

#include "support/model_sets.h"
#include "support/recording_app.h"
#include "support/temp_folder.h"

namespace corvalent {
namespace {
namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
// A sparse file of exactly `size` bytes: nothing is written.
void make_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

std::uint64_t sum_of_sizes(const std::array<ModelFileSpec, 3>& files) {
  return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const ModelFileSpec& spec) { return sum + spec.size; });
}

TEST(Catalogue, SumsAndCdnPaths) {
  EXPECT_EQ(sum_of_sizes(kImageModelFiles), 5293873428ULL);
  EXPECT_EQ(sum_of_sizes(kVideoModelFiles), 8988395840ULL);
  EXPECT_EQ(kImageModelTotalBytes, sum_of_sizes(kImageModelFiles));
  EXPECT_EQ(kVideoModelTotalBytes, sum_of_sizes(kVideoModelFiles));
  for (const ModelFileSpec& spec : kImageModelFiles) {
    ASSERT_TRUE(spec.cdn_path.has_value()) << spec.file_name;
    EXPECT_EQ(*spec.cdn_path, "desktop-models/" + std::string(kImageModelId) + "/" + std::string(spec.file_name));
  }
  for (const ModelFileSpec& spec : kVideoModelFiles) EXPECT_FALSE(spec.cdn_path.has_value()) << spec.file_name;
}

TEST(Catalogue, ModelPathsFollowCatalogueRoles) {
  const fs::path root = "/models";
  const ModelPaths image = model_paths(root);
  EXPECT_EQ(image.model_dir, root / "flux2-klein-4b-q4");
  EXPECT_EQ(image.vae, image.model_dir / "flux2-vae.safetensors");
  EXPECT_EQ(image.diffusion_model, image.model_dir / "flux-2-klein-4b-Q4_0.gguf");
  EXPECT_EQ(image.text_encoder, image.model_dir / "Qwen3-4B-Q4_K_M.gguf");
  const ModelPaths video = video_model_paths(root);
  EXPECT_EQ(video.model_dir, root / "wan22-ti2v-5b-q4");
  EXPECT_EQ(video.vae, video.model_dir / "wan2.2_vae.safetensors");
  EXPECT_EQ(video.diffusion_model, video.model_dir / "Wan2.2-TI2V-5B-Q4_K_M.gguf");
  EXPECT_EQ(video.text_encoder, video.model_dir / "umt5-xxl-encoder-Q5_K_M.gguf");
}

// Each test runs in its own process, so changing the environment is safe.
class ModelsDir : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("CORVALENT_MODELS_DIR"); }
  testing::RecordingApp app;
};

TEST_F(ModelsDir, EnvironmentValueIsTrimmedAndBlankFallsBack) {
  app.data_folder = "/data/ai.corvalent.desktop";
  const std::pair<const char*, fs::path> cases[] = {
      {"  /srv/my models \t", "/srv/my models"},
      {"relative/models", "relative/models"},
      {"   ", "/data/ai.corvalent.desktop/models"},
      {"", "/data/ai.corvalent.desktop/models"},
      {"\xFF", "/data/ai.corvalent.desktop/models"},  // not UTF-8
  };
  for (const auto& [value, expected] : cases) {
    setenv("CORVALENT_MODELS_DIR", value, 1);
    EXPECT_EQ(resolve_models_dir(app), expected) << value;
  }
}

TEST_F(ModelsDir, UnsetUsesDataFolderElseTemporaryFolder) {
  unsetenv("CORVALENT_MODELS_DIR");
  app.data_folder = "/data/ai.corvalent.desktop";
  EXPECT_EQ(resolve_models_dir(app), fs::path("/data/ai.corvalent.desktop/models"));
  app.data_folder.reset();
  EXPECT_EQ(resolve_models_dir(app), fs::temp_directory_path() / "corvalent-desktop-models");
}

class Readiness : public ::testing::Test {
 protected:
  testing::TempFolder root;
  fs::path image_dir() const { return model_paths(root.path()).model_dir; }
};

TEST_F(Readiness, CompleteSetIsReadyAndUsageIsItsSize) {
  testing::make_image_set_complete(root.path());
  EXPECT_TRUE(is_model_ready(root.path()));
  EXPECT_FALSE(is_video_model_ready(root.path()));
  EXPECT_EQ(disk_usage_bytes(root.path()), kImageModelTotalBytes);

  testing::make_video_set_complete(root.path());
  EXPECT_TRUE(is_video_model_ready(root.path()));
  EXPECT_EQ(video_disk_usage_bytes(root.path()), kVideoModelTotalBytes);
}

TEST_F(Readiness, WrongSizeOrFolderInPlaceOfFileIsNotReady) {
  testing::make_image_set_complete(root.path());
  const ModelFileSpec& encoder = kImageModelFiles[2];
  const fs::path encoder_path = image_dir() / encoder.file_name;

  fs::resize_file(encoder_path, encoder.size - 1);
  EXPECT_FALSE(is_file_complete(image_dir(), encoder));
  EXPECT_FALSE(is_model_ready(root.path()));

  fs::resize_file(encoder_path, encoder.size + 1);
  EXPECT_FALSE(is_model_ready(root.path()));

  fs::remove(encoder_path);
  fs::create_directory(encoder_path);
  EXPECT_FALSE(is_model_ready(root.path()));
}

TEST_F(Readiness, SymlinkCountsForReadinessButNotForUsage) {
  testing::make_image_set_complete(root.path());
  const ModelFileSpec& vae = kImageModelFiles[0];
  const fs::path elsewhere = root.path() / "elsewhere" / vae.file_name;
  make_file(elsewhere, vae.size);
  fs::remove(image_dir() / vae.file_name);
  fs::create_symlink(elsewhere, image_dir() / vae.file_name);

  EXPECT_TRUE(is_model_ready(root.path()));
  EXPECT_EQ(disk_usage_bytes(root.path()), kImageModelTotalBytes - vae.size);
}

TEST_F(Readiness, PartialAndChunkStateFilesOnlyAreNotReady) {
  std::uint64_t part_size = 1000;
  for (const ModelFileSpec& spec : kImageModelFiles) {
    const std::string name(spec.file_name);
    make_file(image_dir() / (name + ".part"), part_size);
    make_file(image_dir() / (name + ".chunks.json"), 50);
    part_size += 1000;
  }
  EXPECT_FALSE(is_model_ready(root.path()));
  EXPECT_EQ(disk_usage_bytes(root.path()), 1000U + 2000U + 3000U + 3 * 50U);
}

TEST_F(Readiness, MissingFoldersMeasureZero) {
  EXPECT_FALSE(is_model_ready(root.path() / "absent"));
  EXPECT_FALSE(is_video_model_ready(root.path()));
  EXPECT_EQ(disk_usage_bytes(root.path() / "absent"), 0U);
  EXPECT_EQ(video_disk_usage_bytes(root.path()), 0U);
  make_file(root.path() / "plain-file", 10);
  EXPECT_EQ(dir_disk_usage(root.path() / "plain-file"), 0U);
}

TEST_F(Readiness, SubFolderContentsAreNotCounted) {
  make_file(image_dir() / "top", 7);
  make_file(image_dir() / "nested" / "inner", 1000);
  EXPECT_EQ(disk_usage_bytes(root.path()), 7U);
}

}  // namespace
}  // namespace corvalent
