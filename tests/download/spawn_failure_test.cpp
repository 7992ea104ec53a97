// Tasks that cannot start (thread creation made to fail through the
// runtime's spawn hook): nothing stays claimed, nothing runs on unawaited,
// and the caller gets an error instead of an exception.
#include <cstdlib>

#include "app/dispatcher.h"
#include "download_fixture.h"
#include "app/cancel_delete.h"
#include "models/chunked_download.h"
#include "app/preparation.h"
#include "net/http_client.h"
#include "util/runtime.h"

namespace corvalent::testing {
namespace {

// Fails the `nth` spawn from now on (1 = the next one), and only that one.
class FailNthSpawn {
 public:
  explicit FailNthSpawn(int nth) {
    runtime::set_spawn_failure_hook([this, nth] { return ++count_ == nth; });
  }
  ~FailNthSpawn() { runtime::set_spawn_failure_hook({}); }

 private:
  std::atomic<int> count_{0};
};

constexpr std::string_view kNoThread = "Resource temporarily unavailable";

class SpawnFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CORVALENT_MODELS_DIR");
    app.data_folder = dir.path();
    hub.start();
    video.add("wan", 300000, false);
    setup.video_files = video.specs();
    setup.sources = hub_sources(hub);
  }

  TempFolder dir;
  peers::ModelHub hub;
  RecordingApp app;
  EngineState state;
  TestCatalogue video;
  DownloadSetup setup;
};

TEST_F(SpawnFailure, PreparationUndoesItsClaimAndAnswersAnError) {
  state.video_cancel_requested->store(true);  // left by an earlier cancelled run
  state.video_progress->lock()->status = "cancelled";
  {
    FailNthSpawn fail(1);
    const auto answer = prepare_local_video_model(app, state, hub.base_url(), setup);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Failed to start the download: " + std::string(kNoThread));
  }
  EXPECT_FALSE(state.video_downloading->load()) << "the claim is undone";
  EXPECT_TRUE(state.video_cancel_requested->load());
  EXPECT_EQ(state.video_progress->lock()->status, "cancelled");
  EXPECT_TRUE(delete_local_video_model(app, state).ok()) << "delete no longer sees a download";

  // The next call starts the download normally.
  EXPECT_EQ(prepare_local_video_model(app, state, hub.base_url(), setup).value()["status"], "downloading");
  ASSERT_TRUE(wait_until([&] { return !state.video_downloading->load(); }, 60s)) << "the download never ended";
  EXPECT_EQ(payloads(app, "local-video-model-progress").back()["status"], "ready");
}

TEST_F(SpawnFailure, ChunkedLoopWaitsForTheChunksItStarted) {
  auto client = *net::HttpClient::create({});
  const std::uint64_t size = 6 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  const fs::path partial = dir.path() / (name + ".part");
  const fs::path state_path = dir.path() / (name + ".chunks.json");
  TransferContext ctx{&app, "local-model-progress", state.image_progress, state.image_cancel_requested,
                      std::make_shared<std::atomic<std::uint64_t>>(0), TransferClock::now(), 0, 0, size};
  Status result;
  {
    FailNthSpawn fail(3);  // chunks 0 and 1 start, chunk 2 cannot
    // Each connection at 16 MiB/s: the two chunks are still running when the third spawn fails.
    result = download_file_chunked(client, hub.base_url() + "/fault/rate=16777216/o/r/" + name, partial, state_path,
                                   size, name, ctx);
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to start a download task for " + name + ": " + std::string(kNoThread));
  EXPECT_EQ(load_chunk_state(state_path, size).completed, (std::set<std::uint64_t>{0, 1}))
      << "both started chunks ended, and were recorded, before the result";
  EXPECT_TRUE(recorded_chunks_are_right(partial, state_path, name, size));
  EXPECT_EQ(hub.requests().size(), 2u) << "no chunk started after the failed one";
}

TEST_F(SpawnFailure, DispatcherAnswersACommandWhoseTaskCannotStart) {
  std::optional<CommandOutcome> answered;
  {
    FailNthSpawn fail(1);
    EXPECT_TRUE(dispatch(app, state, "prepare_local_video_model", nlohmann::json::object(),
                         [&](CommandOutcome outcome) { answered = std::move(outcome); }));
  }
  ASSERT_TRUE(answered.has_value()) << "answered before dispatch returned";
  ASSERT_FALSE(answered->ok());
  EXPECT_EQ(answered->error(), "command prepare_local_video_model failed: its task could not start: " +
                                   std::string(kNoThread));
  EXPECT_FALSE(state.video_downloading->load());
}

}  // namespace
}  // namespace corvalent::testing
