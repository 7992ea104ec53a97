// The UTF-8 and number helpers against small reference readers of the same rules.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "reference_text.h"
#include "util/text.h"

namespace {

using namespace corvalent;
using namespace corvalent::fuzz;

// The empty check also guards sequence_length, which reads the first byte unconditionally. A
// nonzero length never exceeds what is left, so remove_prefix stays in range.
bool reference_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t length = sequence_length(s);
    if (length == 0) return false;
    s.remove_prefix(length);
  }
  return true;
}

// One leading '+' is dropped by hand because from_chars takes none: "+7" reads as 7, while "++7"
// and "+-7" give nullopt. Overflow sets `error`, and "12x" fails because `end` stops before the
// 'x'.
std::optional<std::uint64_t> reference_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Trims well-formed UTF-8 by walking its code points from the front.
std::string_view reference_trim(std::string_view s) {
  // `first` keeps s.size() until a code point that is not white space turns up; `last` is the
  // offset just past the latest one. For " a " they end as 1 and 2.
  std::size_t first = s.size(), last = 0, at = 0;
  while (at < s.size()) {
    // Needs well-formed input, since a length of 0 would leave `at` where it is.
    const std::size_t length = sequence_length(s.substr(at));
    if (!unicode_space(decode(s.substr(at), length))) {
      if (first == s.size()) first = at;
      last = at + length;
    }
    at += length;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  const bool valid = text::is_valid_utf8(input);
  FUZZ_CHECK(valid == reference_valid_utf8(input));

  const std::string lossy = text::to_utf8_lossy(input);
  FUZZ_CHECK(text::is_valid_utf8(lossy));
  // Repair must leave valid text untouched and change anything invalid.
  FUZZ_CHECK(valid == (lossy == input));
  FUZZ_CHECK(text::to_utf8_lossy(lossy) == lossy);

  const std::string_view trimmed = text::trim_unicode(lossy);
  FUZZ_CHECK(lossy.find(trimmed) != std::string::npos);
  FUZZ_CHECK(text::is_valid_utf8(trimmed));
  FUZZ_CHECK(trimmed == reference_trim(lossy));

  const std::string_view ascii = text::trim_ascii(input);
  FUZZ_CHECK(ascii.empty() || (!ascii_space(ascii.front()) && !ascii_space(ascii.back())));
  FUZZ_CHECK(input.find(ascii) != std::string_view::npos);

  // Compares optionals, so both must refuse the input or both give the same number.
  FUZZ_CHECK(text::parse_u64(input) == reference_u64(input));
  return 0;
}
