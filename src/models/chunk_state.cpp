/*
 * Keeps the record of which chunks of a partial file are written, and maps a chunk number to its
 * bytes. Loading runs from the raw file through a UTF-8 check and a strict parse to a comparison
 * with the expected total and chunk size; a failure at any stage gives a fresh state with no
 * chunks done. Saving renders the state as text and leaves the replacement of the file to
 * replace_file.
 */
#include "models/chunk_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace corvalent {
namespace {

using nlohmann::json;

std::optional<std::uint64_t> unsigned_value(const json& value) {
  // The parser stores a plain 5 as unsigned, but -5 as signed and 5.0 as floating point, so the
  // last two are refused rather than converted.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::set<std::uint64_t>> index_set(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::uint64_t> out;
  for (const json& item : value) {
    const auto index = unsigned_value(item);
    if (!index) return std::nullopt;
    out.insert(*index);
  }
  return out;
}

// Parses strictly (trailing text refused, also after a NUL byte, which the
// parser would take for the end of the text) and refuses an object that
// names a key twice, at any depth.
std::optional<json> parse_without_duplicate_keys(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // One key set per object still open, innermost last, so a key counts as repeated only within its
  // own object: {"a":1,"b":{"a":2}} passes and {"a":1,"a":2} does not. The parser by itself would
  // accept the second text.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // True keeps the value just parsed; a repeated key only sets the flag, which is judged once
    // parsing is over.
    return true;
  };
  json parsed = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || duplicate) return std::nullopt;
  return parsed;
}

// The whole file, or none when it cannot be read (missing, a folder, a
// symbolic link, no permission).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A folder can be opened read-only and fails only here, at the first read.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::uint64_t chunk_count(std::uint64_t total_size, std::uint64_t chunk_size) {
  // Adding the remainder's chunk separately avoids the overflow that rounding up by total_size +
  // chunk_size - 1 could cause. 20,000,000 bytes in chunks of 8,388,608 make 2 full chunks and a
  // rest, so 3; a total of 0 makes none. chunk_size must not be 0.
  return total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
}

ChunkRange chunk_range(std::uint64_t index, std::uint64_t total_size, std::uint64_t chunk_size) {
  const std::uint64_t start = index * chunk_size;
  // The last chunk is cut at the end of the file: for 20,000,000 bytes, chunk 2 covers 16,777,216
  // to 19,999,999, which is 3,222,784 bytes. A total of 0 would wrap around here, but then no
  // index is below chunk_count.
  const std::uint64_t end = std::min(start + chunk_size - 1, total_size - 1);
  return ChunkRange{start, end};
}

std::optional<ChunkState> parse_chunk_state(std::string_view text) {
  const auto parsed = parse_without_duplicate_keys(text);
  if (!parsed) return std::nullopt;
  // These point into the parsed document, which outlives them. They stay null for a missing key, a
  // scalar or an array of another length, and one null is enough to refuse the text.
  const json* total = nullptr;
  const json* chunk = nullptr;
  const json* completed = nullptr;
  if (parsed->is_object()) {
    const auto find = [&](const char* key) -> const json* {
      const auto it = parsed->find(key);
      return it == parsed->end() ? nullptr : &*it;
    };
    total = find("total_size");
    chunk = find("chunk_size");
    completed = find("completed");
  } else if (parsed->is_array() && parsed->size() == 3) {
    total = &(*parsed)[0];
    chunk = &(*parsed)[1];
    completed = &(*parsed)[2];
  }
  if (total == nullptr || chunk == nullptr || completed == nullptr) return std::nullopt;
  const auto total_size = unsigned_value(*total);
  const auto chunk_size = unsigned_value(*chunk);
  auto indices = index_set(*completed);
  if (!total_size || !chunk_size || !indices) return std::nullopt;
  return ChunkState{*total_size, *chunk_size, std::move(*indices)};
}

std::string chunk_state_text(const ChunkState& state) {
  // The ordered type keeps the keys as inserted, where plain json would sort them. The set yields
  // its numbers in ascending order, so equal states give equal text, such as
  // {"total_size":20000000,"chunk_size":8388608,"completed":[0,2]}.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total_size"] = state.total_size;
  out["chunk_size"] = state.chunk_size;
  out["completed"] = nlohmann::ordered_json::array();
  for (const std::uint64_t index : state.completed) out["completed"].push_back(index);
  return out.dump();
}

ChunkState load_chunk_state(const std::filesystem::path& path, std::uint64_t expected_total) {
  const ChunkState fresh{expected_total, kChunkSize, {}};
  const auto text = read_small_file(path);
  if (!text || !text::is_valid_utf8(*text)) return fresh;
  auto state = parse_chunk_state(*text);
  // A chunk number stands for a byte range only under the same total and chunk size, so a record
  // made with others says nothing about this file.
  if (!state || state->total_size != expected_total || state->chunk_size != kChunkSize) return fresh;
  return std::move(*state);
}

Status save_chunk_state(const std::filesystem::path& path, const ChunkState& state, FileWriter& files) {
  return replace_file(files, path, chunk_state_text(state));
}

}  // namespace corvalent
