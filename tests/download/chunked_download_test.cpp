// The chunked download: resumption, retries, refused answers and cancellation.
#include <fcntl.h>
#include <unistd.h>

#include "chunked_file_test.h"
#include "fault_files.h"

namespace corvalent::testing {
namespace {

class ChunkedDownload : public ChunkedFileTest {
 protected:
  void expect_refused(const std::string& faults, const std::string& message_start);
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.range);
    return out;
  }
};

TEST_F(ChunkedDownload, EightMiBPlusOneIsTwoChunks) {
  const std::string name = "f-8388609.bin";
  ASSERT_TRUE(fetch(name, kChunkSize + 1).ok());
  EXPECT_TRUE(has_hub_content(partial(name), name, kChunkSize + 1));
  auto ranges = ranges_asked();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-8388608"}));
  EXPECT_EQ(load_chunk_state(state_path(name), kChunkSize + 1).completed, (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(ctx->received->load(), kChunkSize + 1);
}

TEST_F(ChunkedDownload, ResumesOnlyMissingChunks) {
  const std::uint64_t size = 5 * kChunkSize - 100;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  // A previous run wrote chunks 0 and 2 (the right bytes) and recorded them.
  {
    const int fd = ::open(partial(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    std::vector<char> bytes(kChunkSize);
    for (const std::uint64_t i : {0, 2}) {
      peers::fill_content(name, i * kChunkSize, bytes.data(), kChunkSize);
      ASSERT_EQ(::pwrite(fd, bytes.data(), kChunkSize, static_cast<off_t>(i * kChunkSize)), static_cast<ssize_t>(kChunkSize));
    }
    ::close(fd);
    ASSERT_TRUE(save_chunk_state(state_path(name), ChunkState{size, kChunkSize, {0, 2}}).ok());
  }
  ASSERT_TRUE(fetch(name, size).ok());
  EXPECT_TRUE(has_hub_content(partial(name), name, size));
  auto ranges = ranges_asked();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=25165824-33554431", "bytes=33554432-" + std::to_string(size - 1),
                                               "bytes=8388608-16777215"}));
  const auto first = payloads(app, "local-model-progress").front();
  EXPECT_EQ(first["downloadedBytes"], 2 * kChunkSize) << "the first progress counts the finished chunks";
}

TEST_F(ChunkedDownload, MissingPartialStartsAfresh) {
  const std::uint64_t size = 3 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  ASSERT_TRUE(save_chunk_state(state_path(name), ChunkState{size, kChunkSize, {0, 1, 2}}).ok());
  ASSERT_TRUE(fetch(name, size).ok());
  EXPECT_EQ(ranges_asked().size(), 3u) << "every chunk fetched again";
  EXPECT_TRUE(has_hub_content(partial(name), name, size));
}

TEST_F(ChunkedDownload, NetworkFailuresAreRetriedWithGrowingPauses) {
  const std::string name = "f-9000000.bin";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch(name, 9000000, "flaky=2").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "500 ms then 1000 ms";
  EXPECT_TRUE(has_hub_content(partial(name), name, 9000000));
  EXPECT_EQ(ranges_asked().size(), 6u);
}

// Every attempt of every chunk meets `faults`: the file fails with the first
// chunk's last message, after five attempts each, and nothing is recorded.
void ChunkedDownload::expect_refused(const std::string& faults, const std::string& message_start) {
  hub.clear_log();
  const std::size_t events_before = payloads(app, "local-model-progress").size();
  fs::remove(partial("f-20000000.bin"));
  fs::remove(state_path("f-20000000.bin"));
  const auto start = std::chrono::steady_clock::now();
  const Status result = fetch("f-20000000.bin", 20000000, faults);
  ASSERT_FALSE(result.ok()) << faults;
  EXPECT_TRUE(result.error().starts_with(message_start)) << result.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7500ms) << "five attempts, pauses 500 to 2500 ms";
  EXPECT_EQ(ranges_asked().size(), 15u) << faults;
  EXPECT_TRUE(load_chunk_state(state_path("f-20000000.bin"), 20000000).completed.empty()) << faults;
  EXPECT_EQ(ctx->received->load(), 0u) << "failed attempts are taken off the counters";
  if (faults == "full200") {
    const auto got = std::stoull(result.error().substr(result.error().find("got ") + 4));
    EXPECT_GT(got, kChunkSize);
  }
  if (faults.starts_with("drop=")) {
    // Each failed attempt is taken back, so the progress never shows more
    // than the three chunks' current attempts, although fifteen were made.
    const auto events = payloads(app, "local-model-progress");
    for (std::size_t i = events_before; i < events.size(); ++i) {
      EXPECT_LE(events[i]["downloadedBytes"].get<std::uint64_t>(), 3u * 3145728u) << "event " << i;
    }
  }
}

TEST_F(ChunkedDownload, RefusedRangesFailEveryAttempt) {
  // 200 with the whole file: read past the chunk's end, "got" larger than "expected".
  expect_refused("full200", "Short chunk for f-20000000.bin (expected ");
  // 206 for other bytes than asked for, or for the right start but a shorter end.
  expect_refused("shift-range=100", "Wrong range for f-20000000.bin (asked for bytes ");
  expect_refused("cut-range=100", "Wrong range for f-20000000.bin (asked for bytes ");
}

TEST_F(ChunkedDownload, FailedStatusOrBodyFailsEveryAttempt) {
  expect_refused("get-status=503", "HTTP 503 Service Unavailable while downloading f-20000000.bin");
  expect_refused("drop=3145728", "Read error for f-20000000.bin: ");
  // The head arrived, then the connection closed: a read error, not a network error.
  expect_refused("drop=0", "Read error for f-20000000.bin: ");
}

TEST_F(ChunkedDownload, WholeFileAnswerToALaterChunkIsRefusedAtTheHead) {
  const std::uint64_t size = 2 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  {
    const int fd = ::open(partial(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ASSERT_TRUE(save_chunk_state(state_path(name), ChunkState{size, kChunkSize, {0}}).ok());
  }
  // At 100 kB/s, reading the 8 MiB of a wrong answer would take 80 s per attempt.
  const auto start = std::chrono::steady_clock::now();
  const Status result = fetch(name, size, "full200,rate=100000");
  EXPECT_EQ(result.error(), "Range ignored for " + name + " (asked for bytes 8388608-16777215, got the whole file)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_EQ(ranges_asked().size(), 5u);
  for (const auto& event : payloads(app, "local-model-progress")) {
    EXPECT_EQ(event["downloadedBytes"], kChunkSize) << "no byte of the wrong answer was counted";
  }
}

TEST_F(ChunkedDownload, ProgressIsEmittedAtMostEvery250Milliseconds) {
  const std::uint64_t size = 4 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  // Four connections at 8 MiB/s for about a second, some eighty pieces.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch(name, size, "rate=8388608").ok());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto events = payloads(app, "local-model-progress").size();
  EXPECT_LE(events, 2u + static_cast<std::size_t>(elapsed / 250ms)) << "the starting point, then one per 250 ms";
  EXPECT_GE(events, 2u);
}

TEST_F(ChunkedDownload, CancelWinsOverAChunkThatFailedForGood) {
  const std::uint64_t size = 2 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  // A failed write is final for its chunk (no further attempt); the cancel
  // comes with it, so the chunk has failed for good whatever the other does.
  FaultFiles files;
  files.before = [&](std::string_view op, const fs::path& path) -> std::optional<std::string> {
    if (op != "write" || path != partial(name)) return std::nullopt;
    state.image_cancel_requested->store(true);
    return "Input/output error";
  };
  const Status result = ends_within(60s, "the cancelled download", [&] { return fetch(name, size, files); });
  EXPECT_EQ(result.error(), "cancelled");
}

TEST_F(ChunkedDownload, OneChunkFailingForGoodKeepsTheOthersRecorded) {
  const std::uint64_t size = 4 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  const Status result = fetch(name, size, "fail-range=" + std::to_string(kChunkSize));
  EXPECT_EQ(result.error(), "HTTP 500 Internal Server Error while downloading " + name);
  EXPECT_EQ(load_chunk_state(state_path(name), size).completed, (std::set<std::uint64_t>{0, 2, 3}));
  EXPECT_TRUE(recorded_chunks_are_right(partial(name), state_path(name), name, size));
}

TEST_F(ChunkedDownload, CancelWhileSixteenTasksRun) {
  const std::uint64_t size = 40 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  // Each connection at 16 MiB/s: the first sixteen chunks end after about half
  // a second, and each gives its slot to one of chunks 16-31 once written. The
  // cancel comes with the first record, while those are still on the way.
  std::thread canceller([&] {
    if (!wait_until([&] { return !load_chunk_state(state_path(name), size).completed.empty(); }, 60s)) {
      ADD_FAILURE() << "no chunk was recorded within 60 s";
    }
    state.image_cancel_requested->store(true);
  });
  const Status result = ends_within(120s, "the download cancelled while sixteen chunks run",
                                    [&] { return fetch(name, size, "rate=16777216"); });
  canceller.join();
  EXPECT_EQ(result.error(), "cancelled");
  const std::string recorded = [&] {
    std::ifstream in(state_path(name));
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }();
  const auto requests = hub.requests();
  EXPECT_GE(requests.size(), 16u) << "sixteen chunk tasks ran";
  EXPECT_LE(requests.size(), 32u) << "no chunk started after the cancel";
  EXPECT_LE(hub.peak_open_requests(), kChunkSlots) << "more chunk requests open at once than slots";
  EXPECT_GT(hub.peak_open_requests(), 1u) << "the chunks were fetched one after the other";
  const ChunkState state_after = load_chunk_state(state_path(name), size);
  EXPECT_FALSE(state_after.completed.empty());
  EXPECT_TRUE(recorded_chunks_are_right(partial(name), state_path(name), name, size));
  // Every chunk task holds the client: once the last has let go, none can record anything more.
  EXPECT_TRUE(wait_until([&] { return client.use_count() == 1; }, 30s)) << "a chunk task still runs";
  std::ifstream in(state_path(name));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), recorded)
      << "every task had ended: nothing is recorded after the return";
  EXPECT_EQ(hub.requests().size(), requests.size());
}

TEST_F(ChunkedDownload, CancelStopsAStalledTransferOrAPauseWithinASecond) {
  const std::uint64_t size = 3 * kChunkSize;
  const std::string name = "f-" + std::to_string(size) + ".bin";
  for (const std::string faults : {"stall", "get-status=503"}) {
    hub.clear_log();
    state.image_cancel_requested->store(false);
    TransferClock::time_point cancelled_at;
    // In the stalled body, or in the 1500 ms pause after chunk 0's third 503:
    // the cancel comes once that answer's head has been sent.
    const long answers_first = faults == "stall" ? 1 : 3;
    std::thread canceller([&] {
      const auto chunk0_answers = [&] {
        const auto asked = hub.requests();
        return std::count_if(asked.begin(), asked.end(),
                             [](const peers::HubRequest& r) { return r.range == "bytes=0-8388607" && r.head_sent; });
      };
      if (!wait_until([&] { return chunk0_answers() >= answers_first; }, 60s)) {
        ADD_FAILURE() << faults << ": chunk 0 did not get " << answers_first << " answers within 60 s";
      }
      cancelled_at = TransferClock::now();
      state.image_cancel_requested->store(true);
    });
    const Status result = ends_within(60s, faults + ": the cancelled download", [&] { return fetch(name, size, faults); });
    const auto returned_at = TransferClock::now();
    canceller.join();
    EXPECT_EQ(result.error(), "cancelled") << faults;
    EXPECT_LT(returned_at - cancelled_at, 1s) << faults;
  }
}

// The speed probe against the test hub, for one file of 3 MiB.
class SpeedProbe : public ::testing::Test {
 protected:
  void SetUp() override { hub.start(); }
  peers::ModelHub hub;
  std::shared_ptr<net::HttpClient> client = *net::HttpClient::create({});
  TestCatalogue catalogue;
  const ModelFileSpec& spec = catalogue.add("probe", 3 << 20);
};

TEST_F(SpeedProbe, MeasuresOrGivesNothing) {
  const DownloadSources sources = hub_sources(hub);
  const auto speed = probe_mirror_speed(client, hub.base_url(), spec, sources);
  ASSERT_TRUE(speed);
  EXPECT_LE(*speed, 2097152 / 0.05);
  EXPECT_EQ(hub.requests().back().range, "bytes=0-2097151");
  EXPECT_FALSE(probe_mirror_speed(client, hub.base_url() + "/fault/status=404", spec, sources));
  const ModelFileSpec empty{"empty-0.bin", "o/r/resolve/main/empty-0.bin", std::string_view("c/empty-0.bin"), 0};
  EXPECT_FALSE(probe_mirror_speed(client, hub.base_url(), empty, sources)) << "an empty body";

  // Both probes failing choose the rival.
  DownloadSources broken = sources;
  broken.second_hub = hub.base_url() + "/fault/status=500/models";
  broken.cdn = hub.base_url() + "/fault/status=500";
  EXPECT_EQ(select_fastest_mirror(client, spec, broken), broken.cdn);
  // The second hub failing alone: the rival. The rival failing alone: the second hub.
  DownloadSources rival_down = sources;
  rival_down.cdn = hub.base_url() + "/fault/status=500";
  EXPECT_EQ(select_fastest_mirror(client, spec, rival_down), rival_down.second_hub);
  const ModelFileSpec no_cdn{"v-100.bin", "o/r/resolve/main/v-100.bin", std::nullopt, 100};
  DownloadSources hub_down = sources;
  hub_down.second_hub = hub.base_url() + "/fault/status=500/models";
  EXPECT_EQ(select_fastest_mirror(client, no_cdn, hub_down), hub_down.model_hub) << "no cdn_path: the model hub";
}

TEST_F(SpeedProbe, HeadLimitStopsOnceTheHeadHasArrived) {
  // The head after 3 s, its first body byte 3.5 s later: 6.5 s until the
  // first byte, but the head came within its 6 s and the body within 6 s of it.
  const auto speed =
      probe_mirror_speed(client, hub.base_url() + "/fault/delay=3000,body-delay=3500", spec, hub_sources(hub));
  EXPECT_TRUE(speed.has_value());
}

// An error answer is no measure of a mirror, whatever it carries: real hubs
// send an error page with a 404 or a 500.
TEST_F(SpeedProbe, ErrorAnswerWithABodyGivesNothing) {
  const DownloadSources sources = hub_sources(hub);
  for (const int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string failing = hub.base_url() + "/fault/error-body=" + std::to_string(status);
    EXPECT_FALSE(probe_mirror_speed(client, failing, spec, sources));
    DownloadSources second_fails = sources;
    second_fails.second_hub = failing + "/models";
    EXPECT_EQ(select_fastest_mirror(client, spec, second_fails), second_fails.cdn);
    DownloadSources rival_fails = sources;
    rival_fails.cdn = failing;
    EXPECT_EQ(select_fastest_mirror(client, spec, rival_fails), rival_fails.second_hub);
  }
  for (const auto& r : hub.requests()) EXPECT_TRUE(r.head_sent) << "every probe got its error answer: " << r.target;
}

// A mirror that never answers ends its probe at the 6 s head limit, not at
// the download client's 120 s request limit.
TEST_F(SpeedProbe, SilentMirrorEndsTheChoiceAtTheHeadLimit) {
  // The download's own client: 20 s to connect, 120 s per request.
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::seconds(120);
  client = *net::HttpClient::create(options);
  DownloadSources sources = hub_sources(hub);
  sources.second_hub = hub.base_url() + "/fault/no-answer/models";
  const std::string chosen = ends_within(30s, "the choice between a silent second hub and a working rival", [&] {
    return select_fastest_mirror(client, spec, sources);
  });
  EXPECT_EQ(chosen, sources.cdn);
}

}  // namespace
}  // namespace corvalent::testing
