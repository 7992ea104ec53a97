// Downloading one large file as parallel 8 MiB ranged chunks that resume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/chunk_state.h"
#include "models/download.h"
#include "util/result.h"

namespace corvalent {

namespace net {
class HttpClient;
}

inline constexpr unsigned kChunkSlots = 16;
inline constexpr int kChunkAttempts = 5;

// True when a Content-Range value ("bytes a-b/..." after outer ASCII white
// space) names exactly [range.start, range.end]; false for none.
bool content_range_matches(const std::optional<std::string>& value, const ChunkRange& range);

// Fetches the chunks of `url` that `state_path` does not list as finished
// into the pre-sized `partial` (re-created at full length when it is missing
// or of another length), at most 16 at a time, each with up to five attempts.
// A chunk's bytes are on disk before its number is recorded. A 206 answer for
// other bytes than those asked for, and a 200 answer for a chunk that does
// not start at 0, are failed attempts. Returns after every started chunk
// task has ended: "cancelled" when the cancel flag is set then, else the
// first failure in start order. `size` > 8 MiB. Neither verifies nor renames.
Status download_file_chunked(const std::shared_ptr<net::HttpClient>& client, const std::string& url,
                             const std::filesystem::path& partial, const std::filesystem::path& state_path,
                             std::uint64_t size, std::string_view file_name, const TransferContext& ctx);

}  // namespace corvalent
