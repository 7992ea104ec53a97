// Downloading a whole model set: skipping, choosing single or chunked mode,
// verifying, finalising, and the messages of every failure.
#include "download_fixture.h"

namespace corvalent::testing {
namespace {

// 64 bits wide, so products such as 12 * MiB are computed and compared in the type of the file
// sizes.
constexpr std::uint64_t MiB = 1 << 20;

// GoogleTest builds a new fixture for each test, so the hub's log, the folder and the cancel flag
// do not carry over from one test to the next.
class SetDownload : public ::testing::Test {
 protected:
  void SetUp() override { hub.start(); }
  // Faults travel in the URL path, separated by commas: "no-length,drop=400" gives
  // <hub>/fault/no-length,drop=400. One running hub can thus serve a different fault to each call.
  std::string base(const std::string& faults = "") const {
    return faults.empty() ? hub.base_url() : hub.base_url() + "/fault/" + faults;
  }
  peers::ModelHub hub;
  TempFolder dir;
  SetRun run;
};

// The three sizes lie below, above and exactly at the chunk size; only the one above it is split.
TEST_F(SetDownload, DownloadsEveryFileAndEndsLoading) {
  TestCatalogue catalogue;
  const auto& small = catalogue.add("vae", 300000);
  const auto& big = catalogue.add("diffusion", 20000000);
  const auto& exact = catalogue.add("encoder", kChunkSize);
  const fs::path set_dir = dir.path() / "set";
  const Status result = run.run(set_dir, catalogue.specs(), base(), hub_sources(hub));
  ASSERT_TRUE(result.ok()) << result.error();
  // The pointers rely on references from add() staying valid while later files are added.
  for (const auto* spec : {&small, &big, &exact}) {
    EXPECT_TRUE(has_hub_content(set_dir / spec->file_name, spec->file_name, spec->size));
    EXPECT_FALSE(fs::exists(set_dir / (std::string(spec->file_name) + ".part")));
    EXPECT_FALSE(fs::exists(set_dir / (std::string(spec->file_name) + ".chunks.json")));
  }
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{"downloading", "verifying", "downloading", "verifying",
                                                       "downloading", "verifying", "loading"}));
  // The last event covers the whole set: 300000 + 20000000 + 8388608 = 28688608 bytes, with no
  // current file left.
  const auto last = payloads(run.app, "local-model-progress").back();
  EXPECT_EQ(last["downloadedBytes"], catalogue.total());
  EXPECT_EQ(last["percent"], 100.0);
  EXPECT_EQ(last["filesCompleted"], 3);
  EXPECT_TRUE(last["currentFile"].is_null());

  // Ranged requests only for the file above 8 MiB: chunks 0, 1 and 2.
  std::vector<std::string> ranges;
  for (const auto& r : hub.requests()) {
    if (r.method == "GET" && !r.range.empty()) ranges.push_back(r.range);
  }
  // Chunks may be requested in any order. The sort is by text, so "bytes=16777216-" comes before
  // "bytes=8388608-".
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=16777216-19999999", "bytes=8388608-16777215"}));
  // Three chunks of the big file plus one plain GET for each of the other two.
  EXPECT_EQ(count_requests(hub, "GET"), 5u);
  EXPECT_LE(hub.connections_accepted(), 4u) << "one client: connections are reused across requests";

  // A second call finds everything complete and asks nothing.
  hub.clear_log();
  // A new SetRun, so the statuses checked below come from this call alone.
  SetRun again;
  ASSERT_TRUE(again.run(set_dir, catalogue.specs(), base(), hub_sources(hub)).ok());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(again.statuses(), std::vector<std::string>{"ready"});
}

// 3 MiB at 4000000 bytes per second takes about 0.8 s. At one event per 250 ms that is around
// three moving events; the upper bound of 8 leaves room for slow machines.
TEST_F(SetDownload, ProgressValuesAlongTheWay) {
  TestCatalogue catalogue;
  catalogue.add("one", 3 * MiB);
  ASSERT_TRUE(run.run(dir.path(), catalogue.specs(), base("rate=4000000"), hub_sources(hub)).ok());
  const auto events = payloads(run.app, "local-model-progress");
  std::uint64_t previous = 0;
  int moving = 0;
  for (const auto& e : events) {
    const std::uint64_t bytes = e["downloadedBytes"];
    EXPECT_GE(bytes, previous);
    previous = bytes;
    // The first and last byte counts are left out, because only events between them show progress
    // while data flows.
    if (e["status"] == "downloading" && bytes > 0 && bytes < 3 * MiB) {
      ++moving;
      // Percent is rounded to one decimal: 1572864 of 3145728 bytes gives round(500) / 10 = 50.0.
      EXPECT_EQ(e["percent"].get<double>(), std::round(1000.0 * bytes / (3.0 * MiB)) / 10.0);
      EXPECT_GT(e["speedBytesPerSec"].get<std::uint64_t>(), 0u);
      EXPECT_EQ(e["currentFile"], "one-3145728.bin");
    }
  }
  EXPECT_GE(moving, 1) << "progress while bytes flow, at most every 250 ms";
  EXPECT_LE(moving, 8);
  EXPECT_EQ(progress_percent(1, 2000), 0.1) << "0.05 rounds away from zero";
  EXPECT_EQ(progress_percent(1, 3), 33.3);
  // 1000 bytes over the 0.2 s floor is 5000 per second; the real 0.01 s would give 100000.
  EXPECT_EQ(progress_speed(1000, 0.01), 5000u) << "elapsed floored at 0.2 s";
}

TEST_F(SetDownload, RangeSupportAndSizeFromTheSizeRequest) {
  struct Case {
    std::string faults;
    std::uint64_t size;
    bool chunked;
  };
  // kChunkSize + 1 is the smallest size that is split, into a full chunk and one of a single byte.
  // With no length from the server, the catalogue's size still leads to chunked mode.
  const std::vector<Case> cases = {
      {"accept-ranges=", kChunkSize + 1, true},       // no header: ranges supported
      {"accept-ranges=BYTES", kChunkSize + 1, true},  // any letter case
      {"accept-ranges=none", kChunkSize + 1, false},
      {"accept-ranges=bytes%20x", kChunkSize + 1, false},
      {"", kChunkSize, false},  // exactly 8 MiB: one request
      {"no-length", kChunkSize + 1, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    hub.clear_log();
    TestCatalogue catalogue;
    // The name takes i before the increment and the folder takes it after, so the first case puts
    // f0 in folder "1". Each case has a folder of its own and finds nothing already complete.
    const auto& spec = catalogue.add("f" + std::to_string(i++), c.size);
    const fs::path set_dir = dir.path() / std::to_string(i);
    const Status result = run.run(set_dir, catalogue.specs(), base(c.faults), hub_sources(hub));
    ASSERT_TRUE(result.ok()) << c.faults << ": " << result.error();
    EXPECT_TRUE(has_hub_content(set_dir / spec.file_name, spec.file_name, spec.size)) << c.faults;
    std::size_t ranged = 0;
    // Adds 1 for each request with a Range header, whatever its method, so the size request must
    // not carry one either.
    for (const auto& r : hub.requests()) ranged += !r.range.empty();
    EXPECT_EQ(ranged, c.chunked ? 2u : 0u) << c.faults;
  }
}

// 10 MiB is above the chunk size, so the check covers the chunk requests: they must go straight to
// the address where the size request ended up.
TEST_F(SetDownload, RedirectedSizeRequestMovesEveryDownloadRequest) {
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("moved", 10 * MiB);
  ASSERT_TRUE(run.run(dir.path(), catalogue.specs(), base("redirect"), hub_sources(hub)).ok());
  EXPECT_TRUE(has_hub_content(dir.path() / spec.file_name, spec.file_name, spec.size));
  for (const auto& r : hub.requests()) {
    if (r.method == "GET") {
      EXPECT_TRUE(r.target.starts_with("/moved/")) << r.target;
    }
  }
}

TEST_F(SetDownload, ServerSizeDiffersFromCatalogue) {
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("lying", 12 * MiB);
  // The server announces 10 MiB: fetched and verified against that, finalised,
  // but not complete by the catalogue's size.
  ASSERT_TRUE(run.run(dir.path(), catalogue.specs(), base("length=10485760"), hub_sources(hub)).ok());
  EXPECT_EQ(fs::file_size(dir.path() / spec.file_name), 10 * MiB);
  EXPECT_FALSE(is_file_complete(dir.path(), spec));
}

TEST_F(SetDownload, ExistingWrongTargetIsReplaced) {
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("replace", 1000);
  // The 3 bytes do not match the catalogue's 1000, so the file is not skipped as complete and the
  // new download must take its name.
  std::ofstream(dir.path() / spec.file_name) << "old";
  ASSERT_TRUE(run.run(dir.path(), catalogue.specs(), base(), hub_sources(hub)).ok());
  EXPECT_TRUE(has_hub_content(dir.path() / spec.file_name, spec.file_name, spec.size));
}

TEST_F(SetDownload, FailuresEndWithTheirMessageAndNoFinalFile) {
  int closed_port;
  {
    // Started only to obtain a port number. Once the hub is destroyed at the end of this block,
    // connections to that port are expected to be refused.
    peers::ModelHub gone;
    gone.start();
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string base;
    std::uint64_t size;
    std::string message_start;
  };
  // status=404 already fails the size request, while get-status=500 lets it pass and fails the
  // GET, hence the different wording. With no-length and drop=400 the early end looks like a
  // normal one, so only the comparison of 400 with 1000 bytes finds it.
  const std::vector<Case> cases = {
      {base("status=404"), 1000, "Download server returned HTTP 404 Not Found for "},
      {base("get-status=500"), 1000, "HTTP 500 Internal Server Error for "},
      {base("drop=500000"), 1000000, "Stream error for "},
      {base("drop=0"), 1000000, "Stream error for "},  // a head, then the connection closed
      {base("no-length,drop=400"), 1000, "Size mismatch for "},
      {base("length=2000"), 1000, "Size mismatch for "},
      {base("length=500"), 1000, "Size mismatch for "},  // a body longer than announced
      {closed, 1000, "Failed to reach "},
  };
  int i = 0;
  for (const auto& c : cases) {
    TestCatalogue catalogue;
    const auto& spec = catalogue.add("bad" + std::to_string(i++), c.size);
    // A separate run for each case keeps one failure's state out of the next.
    SetRun attempt;
    const Status result = attempt.run(dir.path(), catalogue.specs(), c.base, hub_sources(hub));
    ASSERT_FALSE(result.ok()) << c.base;
    EXPECT_TRUE(result.error().starts_with(c.message_start)) << result.error();
    EXPECT_NE(result.error().find(spec.file_name), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(dir.path() / spec.file_name)) << "a wrong file never gets its final name";
  }
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("exact", 1000);
  const Status unreachable = run.run(dir.path(), catalogue.specs(), closed, hub_sources(hub));
  // Only the start is compared, because the reason after the colon comes from the network layer.
  EXPECT_TRUE(unreachable.error().starts_with("Failed to reach " + std::string(spec.file_name) + " (" + closed + "): "))
      << unreachable.error();
  const Status mismatch = run.run(dir.path(), catalogue.specs(), base("length=2000"), hub_sources(hub));
  EXPECT_EQ(mismatch.error(), "Size mismatch for exact-1000.bin: expected 2000 bytes, got 1000 bytes");
  // The message gives all 1000 bytes received, not the 500 announced, so a body that is too long
  // is reported with its real length.
  const Status longer = run.run(dir.path(), catalogue.specs(), base("length=500"), hub_sources(hub));
  EXPECT_EQ(longer.error(), "Size mismatch for exact-1000.bin: expected 500 bytes, got 1000 bytes");
}

TEST_F(SetDownload, FolderAndCancelFailures) {
  TestCatalogue catalogue;
  catalogue.add("x", 1000);
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where the parent folder should be, so creating the folder fails even for
  // root, whom permissions would not stop.
  const Status no_folder = run.run(dir.path() / "file" / "set", catalogue.specs(), base(), hub_sources(hub));
  EXPECT_TRUE(no_folder.error().starts_with("Failed to create model directory: ")) << no_folder.error();

  // Set before the run starts, so the run must heed a flag that is already up and not reset it.
  // The empty log below also shows that the failed folder creation asked the hub nothing.
  run.state.image_cancel_requested->store(true);
  const Status cancelled = run.run(dir.path() / "set", catalogue.specs(), base(), hub_sources(hub));
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_TRUE(hub.requests().empty());
}

// The events carry bytes per second since the source was chosen: each one's
// speed lies between its bytes over the whole run and its bytes over the
// 0.2 s floor.
TEST_F(SetDownload, EventsCarryBytesPerSecond) {
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("paced", 3 * MiB);
  const auto start = std::chrono::steady_clock::now();
  const Status result = run.run(dir.path(), catalogue.specs(), base("rate=2097152"), hub_sources(hub));
  // Timed from before the call until after it, so it is at least as long as the time behind any
  // event's speed.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(has_hub_content(dir.path() / spec.file_name, spec.file_name, spec.size));
  int checked = 0;
  for (const auto& event : payloads(run.app, "local-model-progress")) {
    const auto bytes = event["downloadedBytes"].get<std::uint64_t>();
    if (event["status"] != "downloading" || bytes == 0) continue;
    const auto speed = event["speedBytesPerSec"].get<std::uint64_t>();
    // The lower bound is a tenth of the average over the whole run. With 1048576 bytes in a 1.5 s
    // run, the speed must lie between about 69905 and 5242881.
    EXPECT_GE(static_cast<double>(speed), bytes / seconds / 10) << bytes << " bytes in at most " << seconds << " s";
    EXPECT_LE(static_cast<double>(speed), bytes / 0.2 + 1) << bytes << " bytes";
    ++checked;
  }
  EXPECT_GE(checked, 2) << "a paced download of 1.5 s sends several events";
}

TEST_F(SetDownload, StreamedDownloadCancelledMidwayLeavesPartial) {
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("slow", 4 * MiB);
  // Waits for the third progress event so that the cancel lands in the middle of the transfer. The
  // flag is set even when the wait times out, so the download can still end.
  std::thread canceller([&] {
    if (!run.app.wait_for_events("local-model-progress", 3, 60s)) ADD_FAILURE() << "no progress within 60 s";
    run.state.image_cancel_requested->store(true);
  });
  const Status result = ends_within(60s, "the cancelled streamed download", [&] {
    return run.run(dir.path(), catalogue.specs(), base("accept-ranges=none,rate=2000000"), hub_sources(hub));
  });
  // Joined before the first ASSERT: an early return with the thread still joinable would call
  // std::terminate.
  canceller.join();
  EXPECT_EQ(result.error(), "cancelled");
  const fs::path partial = dir.path() / (std::string(spec.file_name) + ".part");
  ASSERT_TRUE(fs::exists(partial));
  // 4 MiB at 2000000 bytes per second needs about 2 s, so a partial of full size would mean the
  // cancel had not stopped the stream.
  EXPECT_LT(fs::file_size(partial), spec.size);
  EXPECT_FALSE(fs::exists(dir.path() / spec.file_name));
}

TEST_F(SetDownload, AutoRacesTheSecondHubAgainstItsRival) {
  peers::ModelHub slow(peers::ModelHub::Options{1000000});
  slow.start();
  peers::ModelHub second;
  second.start();
  TestCatalogue catalogue;
  const auto& spec = catalogue.add("raced", 3 * MiB);
  // Second hub fast, CDN slow: the second hub's URL form is used.
  DownloadSources sources = hub_sources(hub);
  sources.second_hub = second.base_url() + "/models";
  sources.cdn = slow.base_url();
  const Status result = run.run(dir.path(), catalogue.specs(), std::string("auto"), sources);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(has_hub_content(dir.path() / spec.file_name, spec.file_name, spec.size));
  const auto events = payloads(run.app, "local-model-progress");
  // Sent before any file is named, so the user sees the race and not an idle download.
  EXPECT_EQ(events.front()["currentFile"], "Selecting fastest mirror...");
  EXPECT_TRUE(hub.requests().empty());
  for (const auto& r : second.requests()) {
    EXPECT_TRUE(r.target.starts_with("/models/owner/repo/resolve/master/")) << r.target;
  }
  // The losing hub sees its one probe request; the file itself comes from the winner.
  EXPECT_EQ(count_requests(slow, "GET"), 1u) << "the probe only";
}

}  // namespace
}  // namespace corvalent::testing
