// Shared pieces of the download tests: a temporary folder, a model hub on
// loopback, small catalogues whose files the hub serves, and content checks.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hub_server.h"
#include "models/catalogue.h"
#include "models/chunk_state.h"
#include "models/download.h"
#include "models/engine_state.h"
#include "models/sources.h"
#include "support/deadline.h"
#include "support/recording_app.h"
#include "support/temp_folder.h"

namespace corvalent::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Catalogue records with stable storage: the hub derives size and content
// from the file name "<stem>-<size>.bin".
class TestCatalogue {
 public:
  // add returns a reference into specs_, so growing the vector past its capacity would leave
  // earlier references dangling; keep to eight files per catalogue while such references are in
  // use.
  TestCatalogue() { specs_.reserve(8); }  // references handed out stay valid
  const ModelFileSpec& add(const std::string& stem, std::uint64_t size, bool with_cdn = true) {
    const std::string& name = keep(stem + "-" + std::to_string(size) + ".bin");
    const std::string& hub = keep("owner/repo/resolve/main/" + name);
    const std::string& cdn = keep("desktop-models/test-set/" + name);
    // The record holds views of strings kept in texts_, not copies, so neither it nor a copy of it
    // may outlive the catalogue.
    specs_.push_back({name, hub, with_cdn ? std::optional<std::string_view>(cdn) : std::nullopt, size});
    return specs_.back();
  }
  // The span's length is fixed when it is taken: files added later are not in it.
  std::span<const ModelFileSpec> specs() const { return specs_; }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& s : specs_) sum += s.size;
    return sum;
  }

 private:
  // A deque never moves its elements when one is appended, so views into earlier texts stay valid.
  // In a growing vector, short strings stored inside the string object would move and break those
  // views.
  const std::string& keep(std::string text) { return texts_.emplace_back(std::move(text)); }
  std::deque<std::string> texts_;
  std::vector<ModelFileSpec> specs_;
};

// All four sources on one hub (recognised by its host and port).
inline DownloadSources hub_sources(const peers::ModelHub& hub) {
  const std::string base = hub.base_url();
  return DownloadSources{base, base + "/mirror-unused", base + "/models", base + "/cdn-unused"};
}

// True when `path` holds exactly the hub's bytes for `name` (first `size` bytes).
inline ::testing::AssertionResult has_hub_content(const fs::path& path, std::string_view name, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << path << " cannot be read";
  // Comparing in blocks of 1 MiB keeps memory flat for files of many chunks: a size of 3000000 is
  // read as 1048576, 1048576 and 902848 bytes.
  std::vector<char> got(1 << 20), want(1 << 20);
  std::uint64_t offset = 0;
  while (offset < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), size - offset));
    in.read(got.data(), static_cast<std::streamsize>(n));
    // The offset reported here and below is the start of the block, not the exact byte where the
    // file ends or differs.
    if (static_cast<std::size_t>(in.gcount()) != n) return ::testing::AssertionFailure() << path << " is short at " << offset;
    peers::fill_content(name, offset, want.data(), n);
    if (std::memcmp(got.data(), want.data(), n) != 0) return ::testing::AssertionFailure() << path << " differs near " << offset;
    offset += n;
  }
  // The loop stops at `size`, so extra bytes at the end show up only here; for a size of 0 this is
  // the whole check.
  if (in.peek() != std::char_traits<char>::eof()) return ::testing::AssertionFailure() << path << " is longer than " << size;
  return ::testing::AssertionSuccess();
}

// The chunks the state file lists hold the right bytes in the partial file.
inline ::testing::AssertionResult recorded_chunks_are_right(const fs::path& partial, const fs::path& state_path,
                                                            std::string_view name, std::uint64_t size) {
  const ChunkState state = load_chunk_state(state_path, size);
  std::ifstream in(partial, std::ios::binary);
  std::vector<char> got(kChunkSize), want(kChunkSize);
  for (const std::uint64_t index : state.completed) {
    // Such an index is skipped, not reported, so success speaks only for chunks within the file;
    // an empty list also succeeds.
    if (index >= chunk_count(size)) continue;
    const ChunkRange range = chunk_range(index, size);
    in.seekg(static_cast<std::streamoff>(range.start));
    in.read(got.data(), static_cast<std::streamsize>(range.length()));
    peers::fill_content(name, range.start, want.data(), range.length());
    // An unreadable partial file gives a count of 0 and fails here. Returning on the first short
    // read also means that no later seek runs on a failed stream.
    if (static_cast<std::uint64_t>(in.gcount()) != range.length() || std::memcmp(got.data(), want.data(), range.length()) != 0) {
      return ::testing::AssertionFailure() << "chunk " << index << " is recorded but its bytes are wrong";
    }
  }
  return ::testing::AssertionSuccess();
}

// A payload that is not valid JSON makes parse throw, which fails the calling test.
inline std::vector<nlohmann::json> payloads(const RecordingApp& app, const std::string& event) {
  std::vector<nlohmann::json> out;
  for (const auto& e : app.events_named(event)) out.push_back(nlohmann::json::parse(e.payload));
  return out;
}

// Repeats in a row are merged, but a status that returns later is listed again: A, A, B, A gives
// A, B, A. Each payload must have a "status" key, because reading a missing key of a const object
// is undefined.
inline std::vector<std::string> statuses(const RecordingApp& app, const std::string& event) {
  std::vector<std::string> out;
  for (const auto& p : payloads(app, event)) {
    if (out.empty() || out.back() != p["status"]) out.push_back(p["status"]);
  }
  return out;
}

// One model-set download of `catalogue` into `dir`, as the commands run it.
struct SetRun {
  // Events and engine state belong to one SetRun, so a test that wants the statuses of a second
  // download alone uses a new one.
  RecordingApp app;
  EngineState state;
  Status run(const fs::path& dir, std::span<const ModelFileSpec> catalogue, const std::optional<std::string>& mirror,
             const DownloadSources& sources, FileWriter& files = real_files()) {
    return download_file_specs(app, dir, catalogue, kImageProgressEvent, mirror, state.image_progress,
                               state.image_cancel_requested, sources, files);
  }
  // The qualified name is needed: inside the struct, this member hides the free function.
  std::vector<std::string> statuses() const { return testing::statuses(app, std::string(kImageProgressEvent)); }
};

inline std::size_t count_requests(const peers::ModelHub& hub, const std::string& method) {
  std::size_t n = 0;
  for (const auto& r : hub.requests()) n += r.method == method;
  return n;
}

}  // namespace corvalent::testing
