/*
 * Checks how progress of the two model downloads starts out, turns into JSON and reaches the app
 * as an event. Expected values start from the idle image and video records, which a test then
 * alters. Event text keeps the declared key order, while the JSON value dumps its keys sorted, so
 * the two are compared against separate literals. The emit test goes through a guarded record and
 * a recording app that keeps what was sent.
 */
#include "models/progress.h"

#include <gtest/gtest.h>

#include "models/engine_state.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

TEST(EngineStateInit, BothSetsIdleNothingRunning) {
  EngineState state;
  // The loop expects the same idle values from both sets apart from the byte total, so a value
  // that differs per set belongs in these pairs.
  const std::pair<SharedProgress, std::uint64_t> sets[] = {{state.image_progress, 5293873428ULL},
                                                           {state.video_progress, 8988395840ULL}};
  for (const auto& [progress, total] : sets) {
    auto lock = progress->lock();
    EXPECT_FALSE(lock.poisoned());
    EXPECT_EQ(lock->status, "idle");
    EXPECT_EQ(lock->downloaded_bytes, 0U);
    EXPECT_EQ(lock->total_bytes, total);
    EXPECT_EQ(lock->percent, 0.0);
    EXPECT_EQ(lock->speed_bytes_per_sec, 0U);
    EXPECT_EQ(lock->current_file, std::nullopt);
    EXPECT_EQ(lock->files_completed, 0U);
    EXPECT_EQ(lock->files_total, 3U);
    EXPECT_EQ(lock->error, std::nullopt);
  }
  for (const SharedFlag& flag : {state.image_downloading, state.image_cancel_requested, state.video_downloading,
                                 state.video_cancel_requested}) {
    EXPECT_FALSE(flag->load());
  }
  // Compares the handles, not the flags' values, which are both false here: one flag shared by
  // both downloads would pass the loop above.
  EXPECT_NE(state.image_downloading, state.video_downloading);
  EXPECT_EQ(state.engine_port, 18421);
  EXPECT_FALSE(state.engine_child.lock()->has_value());
  EXPECT_FALSE(state.engine_mode.lock()->has_value());
  EXPECT_FALSE(state.last_engine_error.lock()->has_value());
}

TEST(ProgressJson, IdlePayloadIsCompactInDeclaredOrder) {
  EXPECT_EQ(progress_event_payload(idle_image_progress()),
            R"({"status":"idle","downloadedBytes":0,"totalBytes":5293873428,"percent":0.0,)"
            R"("speedBytesPerSec":0,"currentFile":null,"filesCompleted":0,"filesTotal":3,"error":null})");
}

TEST(ProgressJson, PercentKeepsItsFractionAndTextsArePresent) {
  DownloadProgress progress = idle_video_progress();
  progress.status = "downloading";
  progress.percent = 42.5;
  progress.current_file = "wan2.2_vae.safetensors";
  EXPECT_NE(progress_event_payload(progress).find(R"("percent":42.5,)"), std::string::npos);
  EXPECT_NE(progress_event_payload(progress).find(R"("currentFile":"wan2.2_vae.safetensors",)"), std::string::npos);

  progress.status = "error";
  progress.percent = 100.0;
  progress.error = "Disk \"full\"";
  const std::string payload = progress_event_payload(progress);
  EXPECT_NE(payload.find(R"("percent":100.0,)"), std::string::npos);
  // The quotes inside the message must arrive escaped, and the closing brace in the search text
  // also pins error as the last key.
  EXPECT_NE(payload.find(R"("error":"Disk \"full\""})"), std::string::npos);
}

TEST(ProgressJson, ValueHasKeysInByteOrder) {
  DownloadProgress progress = idle_image_progress();
  progress.current_file = "Selecting fastest mirror...";
  EXPECT_EQ(progress_json(progress).dump(),
            R"({"currentFile":"Selecting fastest mirror...","downloadedBytes":0,"error":null,)"
            R"("filesCompleted":0,"filesTotal":3,"percent":0.0,"speedBytesPerSec":0,"status":"idle",)"
            R"("totalBytes":5293873428})");
}

TEST(EmitProgress, SendsOneSnapshotUnlessPoisoned) {
  testing::RecordingApp app;
  Guarded<DownloadProgress> progress(idle_image_progress());
  // The temporary guard ends with this statement, so the lock is released before emit_progress
  // runs.
  progress.lock()->downloaded_bytes = 1024;

  emit_progress(app, kImageProgressEvent, progress);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "local-model-progress");
  DownloadProgress expected = idle_image_progress();
  expected.downloaded_bytes = 1024;
  EXPECT_EQ(events[0].payload, progress_event_payload(expected));

  // A poisoned record sends nothing, so the event count stays at 1, yet its value can still be
  // locked and read afterwards.
  poison(progress);
  emit_progress(app, kVideoProgressEvent, progress);
  EXPECT_EQ(app.events().size(), 1U);
  EXPECT_EQ(progress.lock()->downloaded_bytes, 1024U);
}

}  // namespace
}  // namespace corvalent
