/*
 * Checks how the local engine executable is found, which arguments each mode gives it, and what is
 * returned and stored when it cannot start. The fixture tests steer the code through two
 * environment variables that point into a temporary folder, and read the outcome from the shared
 * EngineState. The search takes the variable first and then the first existing entry of
 * engine_candidates. It can reach folders outside the temporary one, so tests that need the engine
 * to be absent skip themselves when one is found.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/engine_launch.h"
#include "engine/engine_command.h"
#include "engine/engine_process.h"
#include "engine/engine_test_support.h"
#include "models/engine_state.h"
#include "models/hardware.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

// Environment variables belong to the whole process. SetUp sets both again for each test, so a
// test may overwrite them without affecting the next one of this fixture.
class EngineCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = testing::make_temp_folder("engine");
    models_ = temp_ / "models";
    setenv("CORVALENT_MODELS_DIR", models_.c_str(), 1);
    // A path that does not exist is passed over by the search, so this also keeps a value
    // inherited from the shell from picking a real engine.
    setenv("CORVALENT_SD_SERVER_BIN", (temp_ / "no-such-engine").c_str(), 1);
  }
  void TearDown() override {
    // Any engine still running is stopped before the folder it may be using is removed.
    kill_engine_process(state_);
    fs::remove_all(temp_);
  }

  // True when no engine executable can be found from this test's folders.
  bool no_engine_anywhere() { return !resolve_engine_binary(app_).has_value(); }

  fs::path temp_;
  fs::path models_;
  RecordingApp app_;
  EngineState state_;
};

HardwareInfo hardware_with_offload(bool offload) {
  HardwareInfo info;
  info.offload_to_cpu = offload;
  return info;
}

TEST(EngineCandidates, SearchOrderAndCount) {
  const auto all = engine_candidates(fs::path("/r"), fs::path("/w/x"), fs::path("/a/b/c/d/e/f/g"));
  // The resource folder gives 3 candidates and the working folder 4. The executable's folder and
  // its parents give 3 each over six levels, from /a/b/c/d/e/f/g up to /a/b, so 3 + 4 + 18 = 25.
  ASSERT_EQ(all.size(), 25U);
  const std::vector<fs::path> head = {
      "/r/resources/sd-engine/sd-server",
      "/r/sd-engine/sd-server",
      "/r/sd-server",
      "/w/x/resources/sd-engine/sd-server",
      "/w/x/corvalent-desktop/resources/sd-engine/sd-server",
      "/w/x/desktop/corvalent-desktop/resources/sd-engine/sd-server",
      "/w/desktop/corvalent-desktop/resources/sd-engine/sd-server",
      "/a/b/c/d/e/f/g/resources/sd-engine/sd-server",
      "/a/b/c/d/e/f/g/sd-engine/sd-server",
      "/a/b/c/d/e/f/g/desktop/corvalent-desktop/resources/sd-engine/sd-server",
      "/a/b/c/d/e/f/resources/sd-engine/sd-server",
  };
  // Eleven entries cover both fixed groups, one full level of the walk and the first entry of its
  // parent, which fixes the order at each boundary.
  EXPECT_EQ(std::vector<fs::path>(all.begin(), all.begin() + 11), head);
  EXPECT_EQ(all.back(), "/a/b/desktop/corvalent-desktop/resources/sd-engine/sd-server");

  // The walk ends at the root; the root has no parent for the working folder's last candidate.
  const auto shallow = engine_candidates(std::nullopt, fs::path("/"), fs::path("/e"));
  // The working folder gives three entries here, and /e and the root give three each. Entries that
  // coincide are kept, so /resources/sd-engine/sd-server appears twice.
  const std::vector<fs::path> expected = {
      "/resources/sd-engine/sd-server",
      "/corvalent-desktop/resources/sd-engine/sd-server",
      "/desktop/corvalent-desktop/resources/sd-engine/sd-server",
      "/e/resources/sd-engine/sd-server",
      "/e/sd-engine/sd-server",
      "/e/desktop/corvalent-desktop/resources/sd-engine/sd-server",
      "/resources/sd-engine/sd-server",
      "/sd-engine/sd-server",
      "/desktop/corvalent-desktop/resources/sd-engine/sd-server",
  };
  EXPECT_EQ(shallow, expected);
  EXPECT_TRUE(engine_candidates(std::nullopt, std::nullopt, std::nullopt).empty());
}

TEST_F(EngineCommandTest, ResolvesTheVariableThenTheResourceFolder) {
  // A path that does not exist is ignored; an existing folder is taken as it is.
  app_.resource_folder = temp_ / "res";
  fs::create_directories(temp_ / "res" / "sd-engine");
  std::ofstream(temp_ / "res" / "sd-engine" / "sd-server").close();
  EXPECT_EQ(resolve_engine_binary(app_), temp_ / "res" / "sd-engine" / "sd-server");

  // This path comes earlier in the search order than the file made above, so it wins as soon as it
  // exists, even though it is a folder.
  fs::create_directories(temp_ / "res" / "resources" / "sd-engine" / "sd-server");
  EXPECT_EQ(resolve_engine_binary(app_), temp_ / "res" / "resources" / "sd-engine" / "sd-server");

  // The variable outranks both resource candidates, and any existing path will do for it.
  setenv("CORVALENT_SD_SERVER_BIN", temp_.c_str(), 1);
  EXPECT_EQ(resolve_engine_binary(app_), temp_);

  // A dangling link does not count.
  fs::remove_all(temp_ / "res" / "resources");
  // The regular file has to go first, since a symlink cannot be created over an existing name.
  fs::remove(temp_ / "res" / "sd-engine" / "sd-server");
  fs::create_symlink(temp_ / "gone", temp_ / "res" / "sd-engine" / "sd-server");
  setenv("CORVALENT_SD_SERVER_BIN", "", 1);
  const auto found = resolve_engine_binary(app_);
  // Only the link is ruled out. The search goes on to the working and executable folders, where a
  // real engine may be found, so the result need not be empty.
  EXPECT_NE(found, temp_ / "res" / "sd-engine" / "sd-server");
}

TEST_F(EngineCommandTest, CommandLinePerModeAndTier) {
  testing::make_image_set_complete(models_);
  testing::make_video_set_complete(models_);
  const ModelPaths image = model_paths(models_);
  const ModelPaths video = video_model_paths(models_);
  const std::vector<std::string> image_args = {"--listen-ip", "127.0.0.1", "--listen-port", "18421",
                                               "--diffusion-model", image.diffusion_model.string(), "--llm",
                                               image.text_encoder.string(), "--vae", image.vae.string(),
                                               "--vae-tiling"};
  auto recommended = engine_command_args("image", 18421, models_, hardware_with_offload(false));
  ASSERT_TRUE(recommended.ok());
  EXPECT_EQ(recommended.value(), image_args);

  // "sketch" uses the image set's files and arguments; the hardware's offload flag only adds one
  // argument at the end.
  auto offloaded = engine_command_args("sketch", 18421, models_, hardware_with_offload(true));
  ASSERT_TRUE(offloaded.ok());
  auto with_offload = image_args;
  with_offload.emplace_back("--offload-to-cpu");
  EXPECT_EQ(offloaded.value(), with_offload);

  // The video line passes its text encoder as --t5xxl instead of --llm. It includes
  // --offload-to-cpu although the hardware here does not ask for it.
  const std::vector<std::string> video_args = {"--listen-ip", "127.0.0.1", "--listen-port", "18421",
                                               "--diffusion-model", video.diffusion_model.string(), "--t5xxl",
                                               video.text_encoder.string(), "--vae", video.vae.string(),
                                               "--vae-tiling", "--offload-to-cpu", "--flow-shift", "5.0"};
  auto video_line = engine_command_args("video", 18421, models_, hardware_with_offload(false));
  ASSERT_TRUE(video_line.ok());
  EXPECT_EQ(video_line.value(), video_args);
}

TEST_F(EngineCommandTest, IncompleteSetsRefuseTheirMode) {
  testing::make_image_set_complete(models_);
  // The file still exists but is cut to 10 bytes, so completeness has to depend on size and not on
  // mere presence.
  fs::resize_file(model_paths(models_).vae, 10);
  EXPECT_EQ(engine_command_args("image", 18421, models_, hardware_with_offload(true)).error(),
            "Local model weights are not downloaded yet.");
  EXPECT_EQ(engine_command_args("video", 18421, models_, hardware_with_offload(true)).error(),
            "Local Wan 2.2 video model weights are not downloaded yet.");
}

TEST_F(EngineCommandTest, FailedLaunchesAreStoredAndPoisonedLocksAreNot) {
  if (!no_engine_anywhere()) GTEST_SKIP() << "an engine is installed beside this build";
  auto missing = ensure_engine_running_mode(app_, state_, "image");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kEngineMissingMessage);
  // The guard returned by lock() lives until the end of the statement, so the lock is free again
  // before the next call needs it.
  EXPECT_EQ(*state_.last_engine_error.lock(), std::string(kEngineMissingMessage));

  // An executable but an incomplete set: the set's message replaces the stored one.
  setenv("CORVALENT_SD_SERVER_BIN", "/bin/true", 1);
  // /bin/true exists, so the search succeeds and the weights check is what refuses. It does so
  // before a process is started, as the empty engine_child below confirms.
  EXPECT_EQ(ensure_engine_running_mode(app_, state_, "image").error(), "Local model weights are not downloaded yet.");
  EXPECT_EQ(ensure_engine_running_mode(app_, state_, "video").error(),
            "Local Wan 2.2 video model weights are not downloaded yet.");
  EXPECT_EQ(*state_.last_engine_error.lock(), std::string("Local Wan 2.2 video model weights are not downloaded yet."));
  EXPECT_FALSE(state_.engine_child.lock()->has_value());

  // With only the mode poisoned its own message appears; once the child is poisoned too, the
  // child's message takes over, so that lock is checked first. Neither message replaces the stored
  // error.
  poison(state_.engine_mode);
  EXPECT_EQ(ensure_engine_running_mode(app_, state_, "image").error(), "Engine mode lock poisoned");
  poison(state_.engine_child);
  EXPECT_EQ(ensure_engine_running_mode(app_, state_, "image").error(), "Engine state lock poisoned");
  EXPECT_EQ(*state_.last_engine_error.lock(), std::string("Local Wan 2.2 video model weights are not downloaded yet."));
}

TEST_F(EngineCommandTest, KillWithoutEngineClearsTheMode) {
  *state_.engine_mode.lock() = "image";
  // The mode has to be cleared even when there is no process to kill, and a second call in the
  // same state must change nothing.
  kill_engine_process(state_);
  EXPECT_FALSE(state_.engine_mode.lock()->has_value());
  kill_engine_process(state_);
  EXPECT_FALSE(state_.engine_child.lock()->has_value());
}

// Everything written to standard error while `fn` runs.
template <class Fn>
std::string captured_stderr(const fs::path& file, Fn fn) {
  // Text already buffered is flushed first so that it goes to the real standard error and not into
  // the capture.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  FILE* sink = std::fopen(file.c_str(), "w");
  // Redirecting the descriptor, and not just the stream, also catches output that bypasses stdio.
  dup2(fileno(sink), STDERR_FILENO);
  fn();
  // Flushed before the descriptor is switched back, or text still buffered from fn would miss the
  // file.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(sink);
  return testing::read_text(file).value_or("");
}

TEST_F(EngineCommandTest, StartAtLaunchSkipsAnIncompleteSetSilently) {
  // Only the video set is complete. The start at launch depends on the image set, so it leaves
  // without output, process or stored error.
  testing::make_video_set_complete(models_);
  const std::string written = captured_stderr(temp_ / "stderr", [&] { engine_start_at_launch(app_, state_); });
  EXPECT_EQ(written, "");
  EXPECT_FALSE(state_.engine_child.lock()->has_value());
  EXPECT_FALSE(state_.last_engine_error.lock()->has_value());
}

TEST_F(EngineCommandTest, StartAtLaunchWarnsWhenTheEngineIsMissing) {
  if (!no_engine_anywhere()) GTEST_SKIP() << "an engine is installed beside this build";
  // A complete image set takes the launch past its silent exit, so the missing engine is now both
  // printed and stored.
  testing::make_image_set_complete(models_);
  const std::string written = captured_stderr(temp_ / "stderr", [&] { engine_start_at_launch(app_, state_); });
  EXPECT_EQ(written, "[Corvalent Desktop] Local engine warning: " + std::string(kEngineMissingMessage) + "\n");
  EXPECT_EQ(*state_.last_engine_error.lock(), std::string(kEngineMissingMessage));
}

}  // namespace
}  // namespace corvalent
