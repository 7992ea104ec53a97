#include "models/chunk_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ChunkGeometry, CountsAndRanges) {
  EXPECT_EQ(chunk_count(20000000), 3u);
  EXPECT_EQ(chunk_range(2, 20000000).start, 16777216u);
  EXPECT_EQ(chunk_range(2, 20000000).end, 19999999u);
  EXPECT_EQ(chunk_count(kChunkSize), 1u);
  EXPECT_EQ(chunk_count(kChunkSize + 1), 2u);
  EXPECT_EQ(chunk_range(1, kChunkSize + 1).length(), 1u);
  EXPECT_EQ(chunk_count(2 * kChunkSize), 2u);
  EXPECT_EQ(chunk_range(1, 2 * kChunkSize).length(), kChunkSize);
}

struct ReaderCase {
  const char* name;
  std::string text;
  std::optional<ChunkState> expected;
};

TEST(ChunkStateReader, AcceptsAndRefuses) {
  const ChunkState two{100, kChunkSize, {0, 2}};
  const std::vector<ReaderCase> cases = {
      {"declared order", R"({"total_size":100,"chunk_size":8388608,"completed":[2,0]})", two},
      {"any order with space", " { \"completed\" : [0,2], \"total_size\":100, \"chunk_size\":8388608 }\n", two},
      {"unknown key ignored", R"({"total_size":100,"chunk_size":8388608,"completed":[0,2],"x":{"y":1}})", two},
      {"duplicate indices collapse", R"({"total_size":100,"chunk_size":8388608,"completed":[0,2,2,0]})", two},
      {"positional form", R"([100,8388608,[0,2]])", two},
      {"empty completed", R"({"total_size":5,"chunk_size":1,"completed":[]})", ChunkState{5, 1, {}}},
      {"duplicate key", R"({"total_size":100,"total_size":100,"chunk_size":8388608,"completed":[]})", std::nullopt},
      {"duplicate key inside unknown", R"({"total_size":1,"chunk_size":1,"completed":[],"x":{"a":1,"a":2}})",
       std::nullopt},
      {"missing key", R"({"total_size":100,"completed":[]})", std::nullopt},
      {"trailing text", R"({"total_size":100,"chunk_size":8388608,"completed":[]}x)", std::nullopt},
      {"two objects", R"({"total_size":1,"chunk_size":1,"completed":[]}{})", std::nullopt},
      {"negative index", R"({"total_size":100,"chunk_size":8388608,"completed":[-1]})", std::nullopt},
      {"negative total", R"({"total_size":-100,"chunk_size":8388608,"completed":[]})", std::nullopt},
      {"fractional size", R"({"total_size":100.5,"chunk_size":8388608,"completed":[]})", std::nullopt},
      {"fraction with zero", R"({"total_size":100.0,"chunk_size":8388608,"completed":[]})", std::nullopt},
      {"string number", R"({"total_size":"100","chunk_size":8388608,"completed":[]})", std::nullopt},
      {"completed not array", R"({"total_size":100,"chunk_size":8388608,"completed":3})", std::nullopt},
      {"completed holds text", R"({"total_size":100,"chunk_size":8388608,"completed":["1"]})", std::nullopt},
      {"positional of two", R"([100,8388608])", std::nullopt},
      {"positional of four", R"([100,8388608,[],1])", std::nullopt},
      {"not json", "total_size=100", std::nullopt},
      {"empty", "", std::nullopt},
      {"text after a NUL byte", std::string(R"({"total_size":1,"chunk_size":1,"completed":[]})") + '\0' + "x",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_chunk_state(c.text), c.expected) << c.name;
  }
}

TEST(ChunkStateFile, LoadFallsBackToFresh) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "f.bin.chunks.json";
  const ChunkState fresh101{101, kChunkSize, {}};
  EXPECT_EQ(load_chunk_state(path, 101), fresh101) << "missing file";

  write_text(path, R"({"total_size":100,"chunk_size":8388608,"completed":[0]})");
  EXPECT_EQ(load_chunk_state(path, 101), fresh101) << "other total";
  EXPECT_EQ(load_chunk_state(path, 100), (ChunkState{100, kChunkSize, {0}}));

  write_text(path, R"({"total_size":101,"chunk_size":4194304,"completed":[0]})");
  EXPECT_EQ(load_chunk_state(path, 101), fresh101) << "other chunk size";

  write_text(path, std::string("{\"total_size\":101,\"chunk_size\":8388608,\"completed\":[],\"k\":\"\xff\"}"));
  EXPECT_EQ(load_chunk_state(path, 101), fresh101) << "not UTF-8";

  fs::create_directory(dir.path() / "folder.chunks.json");
  EXPECT_EQ(load_chunk_state(dir.path() / "folder.chunks.json", 101), fresh101) << "a folder";
}

TEST(ChunkStateFile, SaveWritesCompactTextAndRoundTrips) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "f.bin.chunks.json";
  const ChunkState state{20000000, kChunkSize, {2, 0}};
  ASSERT_TRUE(save_chunk_state(path, state).ok());
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, R"({"total_size":20000000,"chunk_size":8388608,"completed":[0,2]})");
  EXPECT_EQ(load_chunk_state(path, 20000000), state);

  ASSERT_TRUE(save_chunk_state(path, ChunkState{20000000, kChunkSize, {}}).ok());
  EXPECT_EQ(load_chunk_state(path, 20000000).completed.size(), 0u) << "replaced, not appended";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temp file left";
}

TEST(ChunkStateFile, SaveIntoMissingFolderWritesNothingAndSaysSo) {
  testing::TempFolder dir;
  const fs::path path = dir.path() / "missing" / "f.chunks.json";
  EXPECT_FALSE(save_chunk_state(path, ChunkState{1, kChunkSize, {0}}).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace corvalent
