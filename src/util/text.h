// Small text helpers shared by several subsystems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalent::text {

// ASCII character classes, whatever the process locale.
bool is_ascii_alpha(char c);
bool is_ascii_digit(char c);
bool is_ascii_alphanumeric(char c);
int hex_digit_value(char c);  // 0-15, or -1 when `c` is not a hexadecimal digit
char ascii_lower(char c);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with one U+FFFD for each maximal subpart of an
// ill-formed sequence: "80 80" gives two, "E0 80 80" three, a truncated
// "E2 82" one.
std::string to_utf8_lossy(std::string_view bytes);

// `s` without leading and trailing Unicode white space (the White_Space
// property: ASCII space and controls 9-13, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `s` must be UTF-8.
std::string_view trim_unicode(std::string_view s);

// `s` without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view s);

// An unsigned 64-bit decimal: digits only with one optional leading '+',
// no other characters, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The value of environment variable `name` when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace corvalent::text
