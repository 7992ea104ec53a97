// What survives a power cut or a failing disk: a recorded chunk is always on
// disk, the chunk-state file is replaced whole, and a state that could not
// be saved never vouches for bytes that are not there.
#include <fcntl.h>
#include <unistd.h>

#include "chunked_file_test.h"
#include "fault_files.h"
#include "models/download.h"

namespace corvalent::testing {
namespace {

bool is_state_file(const fs::path& path) { return path.string().find(".chunks.json") != std::string::npos; }

// A partial file at full length whose chunks `written` hold the hub's bytes,
// recorded as finished.
void write_earlier_run(const fs::path& partial, const fs::path& state_path, const std::string& name,
                       std::uint64_t size, const std::set<std::uint64_t>& written) {
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  std::vector<char> bytes(kChunkSize);
  for (const std::uint64_t i : written) {
    const ChunkRange range = chunk_range(i, size);
    peers::fill_content(name, range.start, bytes.data(), range.length());
    ASSERT_EQ(::pwrite(fd, bytes.data(), range.length(), static_cast<off_t>(range.start)),
              static_cast<ssize_t>(range.length()));
  }
  ::close(fd);
  ASSERT_TRUE(save_chunk_state(state_path, ChunkState{size, kChunkSize, written}).ok());
}

using Durability = ChunkedFileTest;

TEST_F(Durability, NoRecordedChunkIsLostInAPowerCut) {
  struct Case {
    const char* what;
    std::uint64_t chunks;
    std::set<std::uint64_t> earlier;  // written and recorded by an earlier run
    int cut_after_state_saves;        // cut right after this many chunk-state files are durable
  };
  const std::vector<Case> cases = {
      // One chunk left: its task is alone, so nothing but its own flush can save its bytes.
      {"one missing chunk", 2, {0}, 1},
      // A fresh file: one save of the empty state, then the first chunks, while others are in flight.
      {"fresh file", 6, {}, 4},
  };
  for (const auto& c : cases) {
    const std::uint64_t size = c.chunks * kChunkSize - 1000;
    const std::string name = "cut" + std::to_string(c.chunks) + "-" + std::to_string(size) + ".bin";
    if (!c.earlier.empty()) write_earlier_run(partial(name), state_path(name), name, size, c.earlier);
    FaultFiles files;
    int saves = 0;
    std::set<std::uint64_t> recorded_at_cut;
    files.after = [&](std::string_view op, const fs::path& path) {
      if (op != "sync-folder" || path != dir.path() || ++saves < c.cut_after_state_saves) return false;
      recorded_at_cut = load_chunk_state(state_path(name), size).completed;
      return true;
    };
    const Status result = fetch(name, size, files);
    ASSERT_TRUE(files.power_is_cut()) << c.what << ": " << (result.ok() ? "done" : result.error());
    const std::set<std::uint64_t> recorded = load_chunk_state(state_path(name), size).completed;
    EXPECT_FALSE(recorded_at_cut.empty()) << c.what;
    EXPECT_TRUE(std::includes(recorded.begin(), recorded.end(), recorded_at_cut.begin(), recorded_at_cut.end()))
        << c.what << ": a chunk recorded before the cut is still recorded";
    EXPECT_TRUE(recorded_chunks_are_right(partial(name), state_path(name), name, size)) << c.what;
  }
}

TEST_F(Durability, StateFileIsReplacedWholeOrNotAtAll) {
  const fs::path path = state_path("s-20000000.bin");
  const ChunkState old_state{20000000, kChunkSize, {0, 2}};
  ASSERT_TRUE(save_chunk_state(path, old_state).ok());

  // A save that dies while its text is written leaves the old state.
  FaultFiles failing;
  failing.before = [](std::string_view op, const fs::path& p) -> std::optional<std::string> {
    if (op == "write" && is_state_file(p)) return "No space left on device";
    return std::nullopt;
  };
  EXPECT_FALSE(save_chunk_state(path, ChunkState{20000000, kChunkSize, {0, 1, 2}}, failing).ok());
  EXPECT_EQ(load_chunk_state(path, 20000000), old_state);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temp file left";

  // A save that returned is durable: a power cut right after it keeps the new state.
  FaultFiles cut;
  cut.after = [&](std::string_view op, const fs::path&) { return op == "sync-folder"; };
  const ChunkState new_state{20000000, kChunkSize, {0, 1, 2}};
  ASSERT_TRUE(save_chunk_state(path, new_state, cut).ok());
  ASSERT_TRUE(cut.power_is_cut());
  EXPECT_EQ(load_chunk_state(path, 20000000), new_state);
}

// Kill points at every step of starting a file live in the crash-resume test;
// here the disk refuses a step, and the next run must still end with the right file.
TEST_F(Durability, FailedStepWhileStartingAFileNeverLeadsToAWrongFile) {
  const std::uint64_t size = 4 * kChunkSize;
  struct Case {
    const char* op;         // the operation that fails
    const char* message;    // how the file's failure begins
  };
  const std::vector<Case> cases = {
      {"rename", "Failed to save the download state of "},
      {"sync-folder", "Failed to save the download state of "},
      {"create", "Failed to create "},
      {"set-length", "Not enough disk space for "},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string name = "start" + std::to_string(round++) + "-" + std::to_string(size) + ".bin";
    // An earlier run recorded chunks 0-2, then its partial file was cut short.
    write_earlier_run(partial(name), state_path(name), name, size, {0, 1, 2});
    fs::resize_file(partial(name), size / 2);
    FaultFiles files;
    const std::string op = c.op;
    files.before = [&](std::string_view o, const fs::path& path) -> std::optional<std::string> {
      // The state's steps fail on the state, the file's steps on the partial file.
      const bool on_partial = path.extension() == ".part";
      const bool state_step = op == "rename" || op == "sync-folder";
      if (o == op && on_partial != state_step) return "Permission denied";
      return std::nullopt;
    };
    const Status failed = fetch(name, size, files);
    ASSERT_FALSE(failed.ok()) << c.op;
    EXPECT_TRUE(failed.error().starts_with(c.message)) << failed.error();

    hub.clear_log();
    ASSERT_TRUE(fetch(name, size, real_files()).ok()) << c.op;
    EXPECT_TRUE(has_hub_content(partial(name), name, size)) << c.op << ": the next run must not trust the old state";
  }
}

TEST_F(Durability, ChunkThatCannotBeRecordedFailsTheFile) {
  const std::uint64_t size = 3 * kChunkSize;
  const std::string name = "rec-" + std::to_string(size) + ".bin";
  FaultFiles files;
  int renames = 0;
  files.before = [&](std::string_view op, const fs::path& path) -> std::optional<std::string> {
    if (op == "rename" && is_state_file(path) && ++renames > 1) return "Read-only file system";
    return std::nullopt;
  };
  const Status result = fetch(name, size, files);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Failed to record chunk ")) << result.error();
  EXPECT_NE(result.error().find(name + ": Read-only file system"), std::string::npos) << result.error();
  EXPECT_TRUE(load_chunk_state(state_path(name), size).completed.empty());
}

// Each chunk's record in the state file vouches for bytes that are already
// durable: at every rename that puts a new state in place, the chunks it lists
// hold no byte that has not been flushed.
TEST_F(Durability, ChunkIsRecordedOnlyOnceItsBytesAreFlushed) {
  const std::uint64_t size = 5 * kChunkSize - 77;
  const std::string name = "flushed-" + std::to_string(size) + ".bin";
  FaultFiles files;
  int records = 0;
  std::vector<std::string> unflushed;
  files.after = [&](std::string_view op, const fs::path& path) {
    if (op != "rename" || path != state_path(name)) return false;
    for (const std::uint64_t index : load_chunk_state(path, size).completed) {
      const ChunkRange range = chunk_range(index, size);
      ++records;
      if (!files.is_synced(partial(name), range.start, range.length())) {
        unflushed.push_back("chunk " + std::to_string(index));
      }
    }
    return false;
  };
  ASSERT_TRUE(fetch(name, size, files).ok());
  EXPECT_GT(records, 0);
  EXPECT_TRUE(unflushed.empty()) << "recorded before its bytes were flushed: " << ::testing::PrintToString(unflushed);
}

// A set reported complete stays complete after a power cut right then: the
// data of every file, its final name and the removal of what it replaced are
// all durable before the download returns.
TEST(SetDurability, CompleteSetSurvivesAPowerCutRightAfter) {
  peers::ModelHub hub;
  hub.start();
  struct Case {
    const char* what;
    std::uint64_t size;
    bool earlier_target;  // a wrong file of the same name was there before
    bool new_folders;     // the set folder and the models folder above it are made by the download
  };
  const std::vector<Case> cases = {
      {"streamed file", 300000, false, false},
      {"chunked file", 3 * kChunkSize + 5, false, false},
      {"chunked file replacing a wrong one", 2 * kChunkSize + 9, true, false},
      {"first download into a new models folder", 300000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const fs::path set_dir = c.new_folders ? dir.path() / "models" / "set" : dir.path();
    TestCatalogue catalogue;
    const auto& spec = catalogue.add("cut", c.size);
    const fs::path target = set_dir / spec.file_name;
    if (c.earlier_target) std::ofstream(target) << "an older, wrong file";
    FaultFiles files;
    SetRun run;
    const Status result = run.run(set_dir, catalogue.specs(), hub.base_url(), hub_sources(hub), files);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(run.statuses().back(), "loading") << "every file is complete";
    files.cut_power_now();
    EXPECT_TRUE(is_file_complete(set_dir, spec)) << "the file is gone or short after the power cut";
    EXPECT_TRUE(has_hub_content(target, spec.file_name, spec.size)) << "its bytes were not all durable";
    SetRun after_reboot;
    ASSERT_TRUE(after_reboot.run(set_dir, catalogue.specs(), hub.base_url(), hub_sources(hub)).ok());
    EXPECT_EQ(after_reboot.statuses(), std::vector<std::string>{"ready"});
  }
}

// The last steps of a file go through the file writer: the rename to its
// name, the flush of its folder, then the removal of its chunk state; a
// refused rename or flush fails the file, which then does not count as done.
TEST(SetDurability, FinalStepsGoThroughTheFileWriter) {
  peers::ModelHub hub;
  hub.start();
  {
    TempFolder dir;
    TestCatalogue catalogue;
    const auto& spec = catalogue.add("steps", 2 * kChunkSize + 1);
    const fs::path target = dir.path() / spec.file_name;
    const fs::path state = dir.path() / (std::string(spec.file_name) + ".chunks.json");
    FaultFiles files;
    std::vector<std::string> last_steps;
    files.after = [&](std::string_view op, const fs::path& path) {
      if (path == target || path == state || (op == "sync-folder" && !last_steps.empty())) {
        last_steps.push_back(std::string(op) + " " + path.filename().string());
      }
      return false;
    };
    SetRun run;
    ASSERT_TRUE(run.run(dir.path(), catalogue.specs(), hub.base_url(), hub_sources(hub), files).ok());
    // The state's own saves come first (each a rename and a folder flush); the file's steps close the list.
    ASSERT_GE(last_steps.size(), 3u);
    const std::vector<std::string> tail(last_steps.end() - 3, last_steps.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"rename " + target.filename().string(),
                                              "sync-folder " + dir.path().filename().string(),
                                              "remove " + state.filename().string()}));
  }
  for (const char* refused : {"rename", "sync-folder"}) {
    SCOPED_TRACE(refused);
    TempFolder dir;
    TestCatalogue catalogue;
    const auto& spec = catalogue.add("refused", 200000);
    FaultFiles files;
    files.before = [&](std::string_view op, const fs::path&) -> std::optional<std::string> {
      if (op == refused) return "Read-only file system";
      return std::nullopt;
    };
    SetRun run;
    const Status result = run.run(dir.path(), catalogue.specs(), hub.base_url(), hub_sources(hub), files);
    EXPECT_EQ(result.error(), "Failed to finalize " + std::string(spec.file_name) + ": Read-only file system");
    EXPECT_NE(run.statuses().back(), "loading");
  }
}

}  // namespace
}  // namespace corvalent::testing
