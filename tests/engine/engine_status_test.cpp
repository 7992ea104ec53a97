/*
 * Checks the JSON that local_engine_status() builds from the model files, the download flag and
 * record, and the recorded engine. The call is more than a read: with a complete image set it can
 * start the image engine or switch a video engine over, so the tests check engine_pid() and
 * engine_mode() beside the JSON. Environment, files and flags must therefore be set before the
 * call they should affect. The later tests follow an engine through loading, ready and ended.
 */
#include "engine/engine_port_fixture.h"
#include "engine/engine_status.h"

namespace corvalent::testing {
namespace {

using nlohmann::json;

class EngineStatus : public EnginePortTest {};

ENGINE_TESTS_FOR_BOTH_DIALECTS(EngineStatus);

// The keys in the order the compact JSON text holds them.
std::vector<std::string> keys_as_written(const json& object) {
  // json keeps its keys sorted in memory, so iterating it would say nothing about the text.
  // ordered_json keeps the order in which it parsed them.
  const auto written = nlohmann::ordered_json::parse(object.dump());
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  return keys;
}

TEST_P(EngineStatus, StatusRulesWithoutARunningEngine) {
  // Each row sets the inputs and names the expected status. The first row has both a missing
  // engine and a running download, which fixes their precedence: engine_missing wins.
  struct Case {
    const char* name;
    bool engine_available;
    bool image_downloading;
    bool image_complete;
    const char* record_status;
    const char* status;
  } cases[] = {
      {"missing engine wins over a download", false, true, false, "downloading", "engine_missing"},
      {"missing engine with a complete set", false, false, true, "idle", "engine_missing"},
      {"download running", true, true, false, "downloading", "downloading"},
      {"failed download", true, false, false, "error", "error"},
      {"nothing yet", true, false, false, "idle", "needs_download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one models folder, so it is emptied first; otherwise the complete set of the
    // second row would still be there for the third.
    std::filesystem::remove_all(models_);
    if (c.image_complete) make_image_set_complete(models_);
    // The temporary path lives until the end of this full expression and setenv copies the text,
    // so the pointer from c_str() is valid long enough.
    setenv("CORVALENT_SD_SERVER_BIN", c.engine_available ? FAKE_SD_SERVER_PATH : (temp_ / "none").c_str(), 1);
    // A path that leads nowhere does not rule out an engine found elsewhere. GTEST_SKIP returns
    // from the whole test, so the remaining rows are skipped too.
    if (!c.engine_available && resolve_engine_binary(app_)) GTEST_SKIP() << "an engine is installed beside this build";
    state_.image_downloading->store(c.image_downloading);
    state_.image_progress->lock()->status = c.record_status;
    state_.image_progress->lock()->error = std::string(c.record_status) == "error" ? "disk full" : std::optional<std::string>();

    const json status = local_engine_status(app_, state_);
    EXPECT_EQ(status["status"], c.status);
    EXPECT_EQ(status["engine_available"], c.engine_available);
    EXPECT_EQ(status["engine_running"], false);
    EXPECT_TRUE(status["active_pipeline"].is_null());
    EXPECT_EQ(status["model_cached_q4"], c.image_complete);
    EXPECT_EQ(engine_pid(), -1);  // no engine was started
    if (std::string(c.status) == "error") {
      EXPECT_EQ(status["download_error"], "disk full");
    }
  }
}

TEST_P(EngineStatus, MissingEngineReportsAFinishedSetAsError) {
  make_image_set_complete(models_);
  make_video_set_complete(models_);
  setenv("CORVALENT_SD_SERVER_BIN", (temp_ / "none").c_str(), 1);
  if (resolve_engine_binary(app_)) GTEST_SKIP() << "an engine is installed beside this build";
  const json status = local_engine_status(app_, state_);

  const std::vector<std::string> keys = keys_as_written(status);
  ASSERT_EQ(keys.size(), 23U);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // All image files are present, yet without an engine the image download reads "error" with a
  // null message. The video set is judged by its files alone and stays "ready".
  EXPECT_EQ(status["download_status"], "error");
  EXPECT_TRUE(status["download_error"].is_null());
  EXPECT_EQ(status["download"]["downloadedBytes"], 5293873428ULL);
  EXPECT_EQ(status["disk_usage_bytes"], 5293873428ULL);
  EXPECT_EQ(status["video_download_status"], "ready");
  // Comparing the dumped text tells 100.0 from 100, which compare equal as json numbers.
  EXPECT_EQ(status["video_download"]["percent"].dump(), "100.0");
  EXPECT_EQ(status["video_download"]["downloadedBytes"], 8988395840ULL);
  EXPECT_EQ(status["video_download"]["totalBytes"], 8988395840ULL);
  EXPECT_EQ(status["video_download"]["filesCompleted"], 3);
  EXPECT_EQ(status["video_model_cached"], true);
  EXPECT_EQ(status["video_disk_usage_bytes"], 8988395840ULL);
  EXPECT_EQ(status["model_cached_q8"], false);
  EXPECT_EQ(status["license"], "Apache-2.0");
  EXPECT_EQ(status["video_license"], "Apache-2.0");
  EXPECT_EQ(status["model"], "FLUX.2 [klein] 4B");
  EXPECT_EQ(status["video_model"], "Wan 2.2 TI2V-5B (Q4_K_M GGUF)");
  EXPECT_EQ(status["models_dir"], models_.string());
  EXPECT_EQ(status["engine"].get<std::string>().rfind("sd.cpp-", 0), 0U);
  // The prefix "sd.cpp-" has 7 characters, so substr(7) leaves the backend name, which must match
  // the hardware block.
  EXPECT_EQ(status["hardware"]["engine_backend"], status["engine"].get<std::string>().substr(7));
}

TEST_P(EngineStatus, LoadingThenOk) {
  // No engine runs yet, so this just sets the environment for the next start. The slow load leaves
  // time for the first status call to find the engine not answering.
  restart_engine_with({{"FAKE_SD_LOAD_MS", "1500"}});
  make_image_set_complete(models_);
  // This call itself starts the engine, as the pid below shows; the second call must keep the same
  // pid.
  const json first = local_engine_status(app_, state_);
  EXPECT_EQ(first["status"], "loading");
  EXPECT_EQ(first["download_status"], "loading");
  EXPECT_EQ(first["engine_running"], false);
  EXPECT_TRUE(first["active_pipeline"].is_null());
  EXPECT_TRUE(first["engine_error"].is_null());
  const pid_t pid = engine_pid();
  EXPECT_GT(pid, 0);

  ASSERT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());
  const json second = local_engine_status(app_, state_);
  EXPECT_EQ(second["status"], "ok");
  EXPECT_EQ(second["download_status"], "ready");
  EXPECT_EQ(second["engine_running"], true);
  EXPECT_EQ(second["active_pipeline"], "flux2-klein-4b-q4");
  EXPECT_EQ(second["download"]["percent"].dump(), "100.0");
  EXPECT_EQ(engine_pid(), pid);
}

TEST_P(EngineStatus, AnEngineThatEndedIsReportedNotRestarted) {
  restart_engine_with({{"FAKE_SD_LOAD_MS", "200"}, {"FAKE_SD_EXIT_AT_LOAD", "4"}});
  make_image_set_complete(models_);
  const json first = local_engine_status(app_, state_);
  EXPECT_EQ(first["status"], "loading");
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_ended(pid));

  // The first pass notices the ended child and empties the slot. The second has no child left to
  // inspect and must still report the same error without a restart, unlike
  // ensure_engine_running_mode(), which replaces an ended engine.
  for (int call = 0; call < 2; ++call) {
    const json status = local_engine_status(app_, state_);
    EXPECT_EQ(status["engine_error"], "sd-server exited (exit status 4)");
    EXPECT_EQ(status["status"], "loading");
    EXPECT_EQ(status["engine_running"], false);
    EXPECT_EQ(engine_pid(), -1);  // not started again
  }
  EXPECT_TRUE(reaped(pid));
}

TEST_P(EngineStatus, SwitchesAVideoEngineToImage) {
  make_image_set_complete(models_);
  make_video_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "video").ok());
  const pid_t video_pid = engine_pid();
  const json status = local_engine_status(app_, state_);
  EXPECT_TRUE(reaped(video_pid));
  EXPECT_EQ(engine_mode(), "image");
  // The new image engine may still be loading, with a null pipeline, or already be ready, so the
  // check only excludes the video one.
  EXPECT_NE(status["active_pipeline"], "wan22-ti2v-5b-q4");
}

TEST_P(EngineStatus, ActivePipelineFollowsTheVideoMode) {
  // While an image download runs the engine is left in video mode and reported so.
  make_image_set_complete(models_);
  make_video_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "video").ok());
  ASSERT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());
  // Set after the engine is up; without this flag the status call would switch to image mode, as
  // in the test before.
  state_.image_downloading->store(true);
  const json status = local_engine_status(app_, state_);
  EXPECT_EQ(status["engine_running"], true);
  EXPECT_EQ(status["active_pipeline"], "wan22-ti2v-5b-q4");
  EXPECT_EQ(engine_mode(), "video");
}

TEST_P(EngineStatus, DownloadRunningWithCompleteFilesStillChecksHealth) {
  make_image_set_complete(models_);
  ASSERT_TRUE(ensure_engine_running_mode(app_, state_, "image").ok());
  ASSERT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());
  state_.image_downloading->store(true);
  const json status = local_engine_status(app_, state_);
  // The status follows the download flag, while engine_running comes from the engine's health, so
  // both can hold at once.
  EXPECT_EQ(status["status"], "downloading");
  EXPECT_EQ(status["engine_running"], true);
  EXPECT_EQ(status["download_status"], "idle");  // no rewrite while the download runs
}

}  // namespace
}  // namespace corvalent::testing
