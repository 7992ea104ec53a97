// The Content-Range check of a chunk's answer against a reference reading
// of "bytes FIRST-LAST/..." built on the standard library.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "models/chunked_download.h"

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool reference_matches(std::string_view v, std::uint64_t start, std::uint64_t end) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return false;
  v.remove_prefix(kUnit.size());
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  const auto slash = v.find('/', dash);
  if (slash == std::string_view::npos || v.substr(0, dash).find('/') != std::string_view::npos) return false;
  const auto first = number(v.substr(0, dash));
  const auto last = number(v.substr(dash + 1, slash - dash - 1));
  return first == start && last == end;
}

}  // namespace

// Input: the chunk's first and last byte offsets (8 bytes each, little
// endian), then the header value. A value the range names is also built.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalent;
  if (size < 16) return 0;
  std::uint64_t start = 0, end = 0;
  for (int i = 7; i >= 0; --i) {
    start = start << 8 | data[i];
    end = end << 8 | data[8 + i];
  }
  const ChunkRange range{start, end};
  const std::string value(fuzz::as_text(data + 16, size - 16));
  FUZZ_CHECK(content_range_matches(value, range) == reference_matches(value, start, end));
  FUZZ_CHECK(!content_range_matches(std::nullopt, range));
  const std::string named = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + value;
  FUZZ_CHECK(content_range_matches(named, range));
  return 0;
}
