// The chunk-state file: which 8 MiB chunks of a partial file are written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

namespace corvalent {

inline constexpr std::uint64_t kChunkSize = 8388608;

struct ChunkState {
  std::uint64_t total_size = 0;
  std::uint64_t chunk_size = kChunkSize;
  std::set<std::uint64_t> completed;

  bool operator==(const ChunkState&) const = default;
};

struct ChunkRange {
  std::uint64_t start;
  std::uint64_t end;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

// ceil(total_size / chunk_size).
std::uint64_t chunk_count(std::uint64_t total_size, std::uint64_t chunk_size = kChunkSize);
// The bytes chunk `index` covers (both ends inclusive).
ChunkRange chunk_range(std::uint64_t index, std::uint64_t total_size, std::uint64_t chunk_size = kChunkSize);

// The stored state when it can be trusted for `expected_total`, else a fresh
// one (no chunks written). Never fails.
ChunkState load_chunk_state(const std::filesystem::path& path, std::uint64_t expected_total);

// Rewrites the file with the state's compact JSON. Errors are ignored.
void save_chunk_state(const std::filesystem::path& path, const ChunkState& state);

}  // namespace corvalent
