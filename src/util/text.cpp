#include "util/text.h"

#include <cstdlib>

namespace corvalent::text {
namespace {

// What a well-formed sequence starting with `lead` looks like: its length
// (0 for a byte that starts none) and the range of its second byte; later
// bytes are 0x80-0xBF.
struct SequenceShape {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

SequenceShape shape_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes at the start of `s` begin a well-formed sequence: its whole
// length when it is complete, else the length of its maximal subpart (the
// longest prefix that could still start one; at least 1).
std::size_t well_formed_prefix(std::string_view s, bool& complete) {
  const SequenceShape shape = shape_of(static_cast<unsigned char>(s[0]));
  complete = false;
  if (shape.length == 0) return 1;
  std::size_t n = 1;
  while (n < shape.length && n < s.size()) {
    const auto byte = static_cast<unsigned char>(s[n]);
    const unsigned char low = n == 1 ? shape.low : 0x80;
    const unsigned char high = n == 1 ? shape.high : 0xBF;
    if (byte < low || byte > high) return n;
    ++n;
  }
  complete = n == shape.length;
  return n;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  bool complete = false;
  const std::size_t n = well_formed_prefix(s, complete);
  return complete ? n : 0;
}

std::uint32_t decode(std::string_view s, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // One U+FFFD per maximal subpart of an ill-formed sequence (Unicode's
    // recommended practice, as the WHATWG decoder does).
    bool complete = false;
    const std::size_t length = well_formed_prefix(bytes, complete);
    if (complete) {
      out.append(bytes.substr(0, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: decode forwards.
  while (!s.empty()) {
    const std::size_t length = utf8_sequence_length(s);
    if (length == 0 || !is_unicode_space(decode(s, length))) break;
    s.remove_prefix(length);
  }
  // Trailing: step back to the start of the last sequence.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = s.substr(start);
    const std::size_t length = utf8_sequence_length(last);
    if (length != last.size() || !is_unicode_space(decode(last, length))) break;
    s.remove_suffix(last.size());
  }
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace corvalent::text
