// The chunk-state file: which 8 MiB chunks of a partial file are written.
//
// It lies beside the partial file, named after the model file followed by
// ".chunks.json", and holds one compact JSON object with the keys
// "total_size", "chunk_size" and "completed" in that order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace corvalent {

inline constexpr std::uint64_t kChunkSize = 8388608;

struct ChunkState {
  std::uint64_t total_size = 0;
  std::uint64_t chunk_size = kChunkSize;
  std::set<std::uint64_t> completed;  // chunk numbers whose bytes are in the partial file

  bool operator==(const ChunkState&) const = default;
};

struct ChunkRange {
  std::uint64_t start;
  std::uint64_t end;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

// ceil(total_size / chunk_size).
std::uint64_t chunk_count(std::uint64_t total_size, std::uint64_t chunk_size = kChunkSize);
// The bytes chunk `index` covers (both ends inclusive). `index` < chunk_count.
ChunkRange chunk_range(std::uint64_t index, std::uint64_t total_size, std::uint64_t chunk_size = kChunkSize);

// Reads the stored text: an object with the three keys in any order (unknown
// keys ignored; a missing or repeated key, a value that is not an unsigned
// integer or an array of them, or trailing text refuse it), or the positional
// array [total_size, chunk_size, completed]. None when refused.
std::optional<ChunkState> parse_chunk_state(std::string_view text);

// The compact JSON text that save_chunk_state writes.
std::string chunk_state_text(const ChunkState& state);

// The stored state when it can be trusted for `expected_total` (readable
// UTF-8, well formed, same total and chunk size), else a fresh one with no
// chunks written. Never fails.
ChunkState load_chunk_state(const std::filesystem::path& path, std::uint64_t expected_total);

// Replaces the file with the state's compact JSON. The text goes to a
// temporary file in the same folder that is then renamed over the old one, so
// a crash never leaves a half-written state. Errors are ignored: at worst a
// later resume fetches chunks again.
void save_chunk_state(const std::filesystem::path& path, const ChunkState& state);

}  // namespace corvalent
