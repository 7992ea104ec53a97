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

#include "models/file_writer.h"
#include "util/result.h"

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

// Replaces the file with the state's compact JSON, durably: the text goes to
// a temporary file in the same folder that is flushed and renamed over the
// old one, then the folder is flushed, so a crash leaves the old state or the
// new one, never a broken one. The error is the OS text; the downloader fails
// the file on it, since a state it could not save must never be trusted
// beside a partial file that no longer matches it.
Status save_chunk_state(const std::filesystem::path& path, const ChunkState& state,
                        FileWriter& files = real_files());

}  // namespace corvalent
