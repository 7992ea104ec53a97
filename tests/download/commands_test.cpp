// The preparation, cancel and delete commands through a recording app.
#include <barrier>
#include <cstdlib>

#include "download_fixture.h"
#include "engine/engine_process.h"
#include "app/cancel_delete.h"
#include "app/preparation.h"

namespace corvalent::testing {
namespace {

// Runs the prepare, cancel and delete commands for an image and a video set against a test hub,
// then checks their replies, the recorded events, the folders and the flags in `state`. When files
// are needed, a prepare command replies at once and leaves the download to a background task, so a
// test waits for the set's downloading flag to fall before it reads the final event. The image and
// video sets have separate flags, progress records, event names and folders.
class Commands : public ::testing::Test {
 protected:
  // The environment variables are cleared first, so that values inherited from the calling shell
  // cannot influence the commands.
  void SetUp() override {
    ::unsetenv("CORVALENT_MODELS_DIR");
    ::unsetenv("CORVALENT_MODEL_MIRROR");
    ::unsetenv("CORVALENT_SD_SERVER_BIN");
    app.data_folder = dir.path();
    hub.start();
    image.add("vae", 200000);
    // 9 << 20 is 9437184, the number in the file name diffusion-9437184.bin that the cancel test
    // looks for.
    image.add("diffusion", 9 << 20);
    video.add("wan", 300000, false);
    setup.image_files = image.specs();
    setup.video_files = video.specs();
    setup.sources = hub_sources(hub);
  }
  void TearDown() override {
    // A task still running holds references to app and state: wait for it,
    // and end here when it never ends (soon when the test has already failed).
    const auto limit = HasFailure() ? 5s : 60s;
    // The limit applies to each flag in turn, and an image flag that stays up ends the process
    // without a look at the video one.
    if (!wait_idle(*state.image_downloading, limit) || !wait_idle(*state.video_downloading, limit)) {
      fail_and_end_process("a download task still held its flag after the test");
    }
  }
  // True once the task has released the set's download flag, within `limit`.
  static bool wait_idle(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 60s) {
    // Tests read the last event as soon as this returns true, so they rely on the task sending its
    // final status before it lowers the flag.
    return wait_until([&] { return !flag.load(); }, limit);
  }
  // These folder names must match the ones the commands use below the app's data folder, because
  // tests both look for downloads and plant files there.
  fs::path image_dir() const { return dir.path() / "models" / "flux2-klein-4b-q4"; }
  fs::path video_dir() const { return dir.path() / "models" / "wan22-ti2v-5b-q4"; }
  std::string mirror(const std::string& faults = "") const {
    return faults.empty() ? hub.base_url() : hub.base_url() + "/fault/" + faults;
  }
  std::vector<nlohmann::json> image_events() const { return payloads(app, "local-model-progress"); }
  std::vector<nlohmann::json> video_events() const { return payloads(app, "local-video-model-progress"); }

  TempFolder dir;
  peers::ModelHub hub;
  RecordingApp app;
  EngineState state;
  TestCatalogue image, video;
  DownloadSetup setup;
};

// Follows one set from an empty folder to "ready", then asks again with the same arguments. The
// second call finds the files in place, and the lowered flag afterwards shows that it left no task
// running.
TEST_F(Commands, VideoPreparationDownloadsAndEndsReady) {
  EXPECT_EQ(prepare_local_video_model(app, state, mirror(), setup).value(), (nlohmann::json{{"status", "downloading"}}));
  ASSERT_TRUE(wait_idle(*state.video_downloading)) << "the video download task never released its flag";
  const auto events = video_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "ready") << "the last event carries the final status";
  EXPECT_TRUE(events.back()["error"].is_null());
  EXPECT_EQ(statuses(app, "local-video-model-progress"),
            (std::vector<std::string>{"downloading", "verifying", "loading", "ready"}));
  EXPECT_TRUE(has_hub_content(video_dir() / "wan-300000.bin", "wan-300000.bin", 300000));
  // The image channel stays silent, since a video run reports only under its own event name.
  EXPECT_TRUE(image_events().empty());

  EXPECT_EQ(prepare_local_video_model(app, state, mirror(), setup).value(), (nlohmann::json{{"status", "ready"}}))
      << "a complete set answers at once";
  EXPECT_FALSE(state.video_downloading->load());
}

TEST_F(Commands, ImageDownloadWithoutEngineEndsInTheEngineError) {
  // Without a requested quantize value the reply carries 4; the later call that passes 8 gets 8
  // back.
  const auto reply = prepare_local_model(app, state, std::nullopt, mirror(), setup).value();
  EXPECT_EQ(reply, (nlohmann::json{{"quantize", 4}, {"status", "downloading"}}));
  ASSERT_TRUE(wait_idle(*state.image_downloading)) << "the image download task never released its flag";
  const auto last = image_events().back();
  EXPECT_EQ(statuses(app, "local-model-progress").back(), "error");
  EXPECT_EQ(statuses(app, "local-model-progress").front(), "downloading");

  // The same set-up asked directly: when no engine can start, its message is the run's.
  RecordingApp probe_app;
  // The probe shares the data folder, and so the downloaded files, but has its own app and state:
  // its events and engine stay out of those being tested.
  probe_app.data_folder = dir.path();
  EngineState probe_state;
  const Result<bool> started = ensure_engine_running_mode(probe_app, probe_state, "image");
  // Runs before the comparison and whatever the outcome, so an engine that did start does not
  // outlive the probe.
  kill_engine_process(probe_state);
  if (!started) {
    EXPECT_EQ(last["error"], started.error());
  } else {
    // If the direct start succeeds there is no message to compare with, so some error text is
    // enough.
    EXPECT_FALSE(last["error"].get<std::string>().empty());
  }
  // The files stay: the next call goes through the ready path.
  const auto again = prepare_local_model(app, state, 8, mirror(), setup).value();
  EXPECT_EQ(again["quantize"], 8);
  EXPECT_NE(again["status"], "downloading");
  // The ready path may have started an engine for `state`, which has to be ended here.
  kill_engine_process(state);
}

TEST_F(Commands, ConcurrentPreparesStartOneTask) {
  // Sized before the threads start and never resized while they run: each thread writes through a
  // reference to its own element, which a reallocation would leave dangling.
  std::vector<nlohmann::json> replies(8);
  std::vector<std::thread> callers;
  for (auto& reply : replies) {
    // At 2000000 bytes per second the 300000-byte file takes about 0.15 s, which keeps the first
    // task busy while the other callers arrive.
    callers.emplace_back([&] { reply = prepare_local_video_model(app, state, mirror("rate=2000000"), setup).value(); });
  }
  for (auto& t : callers) t.join();
  for (const auto& reply : replies) EXPECT_EQ(reply["status"], "downloading");
  ASSERT_TRUE(wait_idle(*state.video_downloading)) << "the video download task never released its flag";
  // The set has a single file and a task sends one HEAD for it, so the number of HEAD requests is
  // the number of tasks. Callers that started nothing still got the "downloading" reply.
  EXPECT_EQ(count_requests(hub, "HEAD"), 1u) << "one download task";
  EXPECT_EQ(video_events().back()["status"], "ready");
}

TEST_F(Commands, RacingPreparesStartOneTaskEveryRound) {
  // Sixteen callers released together by a barrier, round after round; the
  // size request waits 200 ms, so every caller has asked before the task ends.
  constexpr int kRounds = 30;
  // Thirty rounds of sixteen callers make 480 calls, of which just 30 may start a task. The 404
  // leaves no finished file behind, so each round has something to download again.
  constexpr int kCallers = 16;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        // Threads are created one after another; without the barrier the early ones could be done
        // before the last exists.
        start.arrive_and_wait();
        (void)prepare_local_video_model(app, state, mirror("status=404,delay=200"), setup);
      });
    }
    for (auto& t : callers) t.join();
    // The task must be over before the next round, or its callers would find the old task running
    // and add no HEAD request.
    ASSERT_TRUE(wait_idle(*state.video_downloading)) << "the video download task never released its flag";
    // The hub's log is not cleared between rounds, so the count is cumulative: 1 after round 0, 30
    // after round 29.
    ASSERT_EQ(count_requests(hub, "HEAD"), static_cast<std::size_t>(round + 1)) << "round " << round;
  }
}

TEST_F(Commands, CancelDuringDownloadEndsCancelled) {
  // At 1000000 bytes per second the 9437184-byte file alone takes several seconds, so a cancel
  // after the second event falls in the middle of the download.
  EXPECT_EQ(prepare_local_model(app, state, 4, mirror("rate=1000000"), setup).value()["status"], "downloading");
  ASSERT_TRUE(app.wait_for_events("local-model-progress", 2, 60s));
  const auto reply = cancel_local_model_download(app, state);
  EXPECT_EQ(reply, (nlohmann::json{{"cancelled", true}}));
  // The cancel command only asks the task to stop and does not wait for it; as long as the task
  // holds its flag, delete is refused.
  EXPECT_EQ(delete_local_model(app, state).error(), "Download is currently in progress. Cancel it first and try again.");
  ASSERT_TRUE(wait_idle(*state.image_downloading)) << "the image download task never released its flag";
  const auto last = image_events().back();
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_EQ(last["speedBytesPerSec"], 0);
  // A cancel is not reported as a failure: the status tells it and the error stays null.
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_TRUE(state.image_cancel_requested->load()) << "the flag stays until the next start";

  // A new start clears the flag and the error, keeps the counts until the first update.
  EXPECT_EQ(prepare_local_model(app, state, 4, mirror(), setup).value()["status"], "downloading");
  ASSERT_TRUE(wait_idle(*state.image_downloading)) << "the image download task never released its flag";
  EXPECT_EQ(image_events().back()["status"], "error") << "no engine here";
  // The file under its final name shows that the second run completed the download and failed only
  // afterwards, at the engine.
  EXPECT_TRUE(fs::exists(image_dir() / "diffusion-9437184.bin"));
}

TEST_F(Commands, CancelEndsAStalledDownloadWithinASecond) {
  // The size request unanswered, the body stalled after its head, or both
  // mirror probes unanswered while the fastest source is chosen.
  struct Case {
    std::string faults;
    bool choose_mirror;
    std::string method;
  };
  for (const Case& c : {Case{"stall-head", false, "HEAD"}, Case{"stall", false, "GET"}, Case{"stall", true, "GET"}}) {
    // Without this, a GET logged by the previous case would satisfy the wait below before the new
    // task had sent anything.
    hub.clear_log();
    // The faults go into a copy, so `setup` keeps its working sources. With "auto" the source is
    // taken from these addresses, hence the fault in both hubs; otherwise it is in `source`
    // itself.
    DownloadSetup stalled = setup;
    stalled.sources.model_hub = mirror(c.faults);
    stalled.sources.second_hub = mirror(c.faults) + "/models";
    const std::string source = c.choose_mirror ? "auto" : mirror(c.faults);
    ASSERT_EQ(prepare_local_video_model(app, state, source, stalled).value()["status"], "downloading");
    // The request is at the hub, and a GET has its head: the task waits on a silent peer.
    const auto waiting_on_the_peer = [&] {
      for (const auto& r : hub.requests()) {
        // A stalled HEAD never gets its head, so its arrival is enough; a GET counts once its head
        // is out, when the body is what the task waits for.
        if (r.method == c.method && (r.method == "HEAD" || r.head_sent)) return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_until(waiting_on_the_peer, 30s)) << c.faults << ": no " << c.method << " reached the hub within 30 s";
    // Taken before the cancel call, so the one second includes the command's own time.
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel_local_video_model_download(app, state);
    ASSERT_TRUE(wait_idle(*state.video_downloading)) << "the video download task never released its flag";
    const std::string name = c.faults + (c.choose_mirror ? " while choosing the mirror" : "");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s) << name << ": flag released";
    EXPECT_EQ(video_events().back()["status"], "cancelled") << name;
  }
}

TEST_F(Commands, DownloadFailureEndsInErrorWithItsMessage) {
  // The command itself succeeds, as value() needs; the 404 is met later by the task, so its
  // message can be found only in the events.
  prepare_local_video_model(app, state, mirror("status=404"), setup).value();
  ASSERT_TRUE(wait_idle(*state.video_downloading)) << "the video download task never released its flag";
  const auto last = video_events().back();
  EXPECT_EQ(last["status"], "error");
  EXPECT_EQ(last["error"], "Download server returned HTTP 404 Not Found for wan-300000.bin");
  EXPECT_EQ(last["speedBytesPerSec"], 0);
}

// A task that cannot use its progress record must still lower its flag. If it stayed up, the
// delete further down would be refused and the folder would remain.
TEST_F(Commands, PoisonedProgressStillReleasesTheFlag) {
  poison(*state.video_progress);
  EXPECT_EQ(prepare_local_video_model(app, state, mirror(), setup).value()["status"], "downloading");
  ASSERT_TRUE(wait_idle(*state.video_downloading)) << "the video download task never released its flag";
  EXPECT_TRUE(video_events().empty()) << "a poisoned record sends nothing";
  EXPECT_EQ(cancel_local_video_model_download(app, state), (nlohmann::json{{"cancelled", true}}));
  const auto deleted = delete_local_video_model(app, state);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(video_events().empty());
  EXPECT_FALSE(fs::exists(video_dir()));
}

TEST_F(Commands, CancelWithoutDownloadSendsTheRecordUnchanged) {
  for (const char* status : {"idle", "loading", "ready", "error", "downloading", "verifying"}) {
    // Each lock is a temporary that ends with its statement, so the record is free again when the
    // cancel command needs it.
    state.image_progress->lock()->status = status;
    state.image_progress->lock()->speed_bytes_per_sec = 77;
    EXPECT_EQ(cancel_local_model_download(app, state), (nlohmann::json{{"cancelled", true}}));
    const auto last = image_events().back();
    // Only the two statuses of a running download are changed: "verifying" at speed 77 becomes
    // "cancelled" at 0, while "ready" at 77 is sent as it was.
    const bool stops = std::string(status) == "downloading" || std::string(status) == "verifying";
    EXPECT_EQ(last["status"], stops ? "cancelled" : status);
    EXPECT_EQ(last["speedBytesPerSec"], stops ? 0 : 77);
    EXPECT_TRUE(state.image_cancel_requested->load());
  }
}

TEST_F(Commands, DeleteMeasuresRemovesAndResets) {
  fs::create_directories(image_dir() / "sub");
  // The unnamed stream is closed at the end of the statement, so all 1000 bytes are in the file
  // before delete measures it.
  std::ofstream(image_dir() / "a.gguf") << std::string(1000, 'a');
  std::ofstream(image_dir() / "a.gguf.part") << std::string(500, 'b');
  std::ofstream(image_dir() / "sub" / "c") << std::string(4000, 'c');
  // Starts from a status other than idle, so that the reset has something to change.
  state.image_progress->lock()->status = "ready";
  const auto deleted = delete_local_model(app, state);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // 1500 is 1000 for a.gguf plus 500 for the .part file. The 4000 bytes in the subfolder are
  // removed with the rest but not counted.
  EXPECT_EQ(*deleted, (nlohmann::json{{"deleted", true}, {"freedBytes", 1500}}));
  EXPECT_FALSE(fs::exists(image_dir()));
  EXPECT_EQ(image_events().back(), nlohmann::json::parse(progress_event_payload(idle_image_progress())));

  const auto missing = delete_local_model(app, state);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)["freedBytes"], 0);
  // One event for each of the two delete calls.
  EXPECT_EQ(image_events().size(), 2u) << "reset and sent also when there was no folder";
}

TEST_F(Commands, VideoDeleteLeavesAnImageEngineAlone) {
  *state.engine_mode.lock() = "image";
  fs::create_directories(video_dir());
  std::ofstream(video_dir() / "w.gguf") << "12345";
  const auto deleted = delete_local_video_model(app, state);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ((*deleted)["freedBytes"], 5);
  // Deleting the video set must not clear a mode that belongs to the image engine.
  EXPECT_EQ(*state.engine_mode.lock(), std::optional<std::string>("image"));
  EXPECT_EQ(video_events().back()["status"], "idle");

  // Raised by hand with no task behind it, to reach the refusal.
  state.video_downloading->store(true);
  EXPECT_EQ(delete_local_video_model(app, state).error(), "Video model download is currently in progress. Cancel it first.");
  // The refused delete leaves the cancel flag set, although this test calls no cancel command.
  EXPECT_TRUE(state.video_cancel_requested->load());
  // No task will lower the flag, so the test must; TearDown would otherwise wait out its limit and
  // end the process.
  state.video_downloading->store(false);
}

}  // namespace
}  // namespace corvalent::testing
