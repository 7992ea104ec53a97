/*
 * Turns the host text of a URL into its normalized form and supplies the percent-encoding used for
 * the URL's other parts. A host in brackets is read as IPv6 whatever the scheme. Any other host of
 * a special scheme is percent-decoded, lowered and checked, and then read as IPv4 if its last
 * label is a number; decoding comes first so that an encoded dot or digit counts like a plain one.
 * Hosts of other schemes are not decoded or lowered: forbidden characters are refused, and
 * remaining control and non-ASCII bytes are encoded.
 */
#include "net/url_host.h"

#include <array>
#include <optional>
#include <vector>

#include "util/text.h"

namespace corvalent::net::url_detail {
namespace {

using text::ascii_lower;
using text::hex_digit_value;
using text::is_ascii_alpha;
using text::is_ascii_digit;

bool is_ascii_hex_digit(char c) { return hex_digit_value(c) >= 0; }

bool is_c0_control(unsigned char c) { return c <= 0x1F; }

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes belong to every set, so the lists below name printable
  // characters only.
  if (is_c0_control(c) || c > 0x7E) return true;
  const auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0Control: return false;
    case EncodeSet::kFragment: return any_of(" \"<>`");
    case EncodeSet::kQuery: return any_of(" \"#<>");
    case EncodeSet::kSpecialQuery: return any_of(" \"#<>'");
    case EncodeSet::kPath: return any_of(" \"#<>?^`{}");
    case EncodeSet::kUserinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::kForm: {
      const char ch = static_cast<char>(c);
      return !(text::is_ascii_alphanumeric(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_');
    }
  }
  return true;
}

bool is_forbidden_host_code_point(char c) {
  // The length is spelled out because the list begins with NUL, which would otherwise end it at
  // once.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || is_c0_control(byte) || c == '%' || byte == 0x7F;
}

// Empty parts are kept, so the result has at least one element and callers may use back() without
// a test.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading "0", or
// hexadecimal after "0x". Large values saturate; the caller refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" has no digits left and reads as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Past 2^40 the value stops growing, which keeps it from overflowing, while later digits are
    // still checked. That is above every limit in parse_ipv4(), so a saturated number is refused
    // there.
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + static_cast<unsigned>(digit);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is ignored: "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even if they are no valid number: "1.08" is classed as an address,
  // and parse_ipv4() then refuses the bad octal instead of letting it pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return err("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("invalid IPv4 address");
  }
  // The last part fills all the bytes the others leave. "127.1" has two parts, so the limit is
  // 2^24 and the address is (127 << 24) + 1, or 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address into pieces 6 and 7.
bool parse_ipv4_in_ipv6(std::string_view input, std::size_t& at, Ipv6& address, std::size_t& piece) {
  // The four numbers fill two pieces, so the tail can start at piece 6 at the latest.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (at < input.size()) {
    if (numbers_seen > 0) {
      if (input[at] != '.' || numbers_seen >= 4) return false;
      ++at;
    }
    if (at >= input.size() || !is_ascii_digit(input[at])) return false;
    // -1 means no digit so far, which sets a lone "0" apart from a leading zero: "01" is refused
    // at its second digit.
    int value = -1;
    while (at < input.size() && is_ascii_digit(input[at])) {
      const int digit = input[at] - '0';
      if (value == 0) return false;
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++at;
    }
    // Two numbers share a piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  const auto c = [&]() { return at < input.size() ? input[at] : '\0'; };
  const auto end = [&]() { return at >= input.size(); };
  if (c() == ':') {
    if (input.substr(at, 2) != "::") return std::nullopt;
    at += 2;
    // "::" stands for at least one zero piece, so piece moves past it; compress marks where the
    // pieces after it begin.
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      // With a second "::" the length of each gap could not be told.
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && is_ascii_hex_digit(c())) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(c()));
      ++at;
      ++length;
    }
    if (!end() && c() == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are the first decimal number, so they are read again
      // from their start.
      at -= length;
      if (!parse_ipv4_in_ipv6(input, at, address, piece)) return std::nullopt;
      break;
    }
    if (!end() && c() == ':') {
      ++at;
      // A single colon cannot end the address. In "1::" this takes the first colon and the branch
      // above the second.
      if (end()) return std::nullopt;
    } else if (!end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros between. In
    // "1::2" compress is 2 and piece is 3, so one swap carries the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece as "0", and the strict comparison below keeps the
  // first of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // A piece written before this one has already added its colon, so a second completes the
      // "::"; at the start there is none yet.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string piece;
    // The empty() test lets a zero piece through once, so it gives "0" and not nothing.
    for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_bracketed(std::string_view input) {
  if (input.size() < 2 || input.back() != ']') return err("invalid IPv6 address");
  const auto address = parse_ipv6(input.substr(1, input.size() - 2));
  if (!address) return err("invalid IPv6 address");
  return serialize_ipv6(*address);
}

}  // namespace

void percent_encode_into(std::string& out, char byte, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(byte);
  if (!in_set(c, set)) {
    out += byte;
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}


std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hexadecimal digits after it is copied as it stands.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

Result<std::string> parse_special_host(std::string_view input, bool allow_percent) {
  if (input.starts_with('[')) return parse_bracketed(input);
  // Has to come before the decoding, after which the escapes can no longer be seen.
  if (!allow_percent && input.find('%') != std::string_view::npos) return err("the host is percent-encoded");
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      return err("the host is not ASCII; reading it needs international domain name processing");
    }
    c = ascii_lower(c);
  }
  if (domain.empty()) return err("empty host");
  // Looks at the decoded text, so "a%2Fb" is refused for the '/' it hides.
  for (const char c : domain) {
    if (is_forbidden_domain_code_point(c)) return err("invalid host");
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) return parse_bracketed(input);
  std::string out;
  for (const char c : input) {
    if (is_forbidden_host_code_point(c)) return err("invalid host");
    // '%' is neither forbidden nor encoded here, so escapes in an opaque host stay as written.
    percent_encode_into(out, c, EncodeSet::kC0Control);
  }
  return out;
}

}  // namespace corvalent::net::url_detail
