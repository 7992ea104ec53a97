// Placeholder until the chunk-state file lands.
#include "models/chunk_state.h"

#include <algorithm>

namespace corvalent {

std::uint64_t chunk_count(std::uint64_t total_size, std::uint64_t chunk_size) {
  return (total_size + chunk_size - 1) / chunk_size;
}

ChunkRange chunk_range(std::uint64_t index, std::uint64_t total_size, std::uint64_t chunk_size) {
  const std::uint64_t start = index * chunk_size;
  const std::uint64_t end = std::min(start + chunk_size - 1, total_size - 1);
  return ChunkRange{start, end};
}

ChunkState load_chunk_state(const std::filesystem::path&, std::uint64_t expected_total) {
  return ChunkState{expected_total, kChunkSize, {}};
}

void save_chunk_state(const std::filesystem::path&, const ChunkState&) {}

}  // namespace corvalent
