// URL parsing and form encoding: the form codec against a reference of the
// WHATWG rules and its own round trip; a parsed URL reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/url.h"
#include "util/text.h"

namespace {

using namespace corvalent;

// Returns -1 for a character that is not a hex digit, so callers can test and convert with the
// same function.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded bytes are never read again: "%2B" gives '+', not a space. A '%' without two
// hex digits after it stays as it is: in "%4" the test 0 + 2 < 2 fails.
std::string reference_decode_part(std::string_view part) {
  std::string bytes;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repair waits for the whole part, because a character may be spread over several escapes, as in
  // "%C3%A9".
  return text::to_utf8_lossy(bytes);
}

// Empty pieces are skipped, so "a=1&&b" gives (a, 1) and (b, ""), but "=" still counts as a pair
// of empty strings.
net::QueryPairs reference_decode(std::string_view query) {
  net::QueryPairs pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Only the first '=' splits: "a=b=c" has the value "b=c".
      const auto eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(reference_decode_part(name), reference_decode_part(value));
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0 and the loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string reference_encode_part(std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : part) {
    // Unsigned, so that bytes above 0x7F give table indexes from 0 to 15: 0xE9 becomes "%E9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string reference_encode(const net::QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least its '=', so `out` is empty only before the first one.
    if (!out.empty()) out += '&';
    out += reference_encode_part(name) + '=' + reference_encode_part(value);
  }
  return out;
}

}  // namespace

// Input: a URL, a newline, then a query text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields(fuzz::as_text(data, size), 2);
  const std::string_view url_text = fields[0];
  const std::string_view query = fields[1];

  const net::QueryPairs pairs = net::form_urldecode(query);
  FUZZ_CHECK(pairs == reference_decode(query));
  const std::string encoded = net::form_urlencode(pairs);
  FUZZ_CHECK(encoded == reference_encode(pairs));
  // Holds exactly because decoded names and values are already valid UTF-8, which a second repair
  // leaves alone.
  FUZZ_CHECK(net::form_urldecode(encoded) == pairs);

  // Raw bytes as one pair: the encoding keeps every byte.
  const net::QueryPairs raw = {{std::string(url_text), std::string(query)}};
  // Decoding repairs each part, so invalid input bytes come back in their repaired form.
  const net::QueryPairs expected = {{text::to_utf8_lossy(url_text), text::to_utf8_lossy(query)}};
  FUZZ_CHECK(net::form_urldecode(net::form_urlencode(raw)) == expected);

  const auto url = net::parse_url(url_text);
  if (url) {
    FUZZ_CHECK(!url->scheme.empty());
    // Parses the text the parser wrote, not the input, so that text has to reproduce itself.
    const auto again = net::parse_url(url->text);
    FUZZ_CHECK(again.ok());
    // (The writer drops an empty query or fragment with its '?' or '#'.)
    FUZZ_CHECK(again->text == url->text && again->scheme == url->scheme && again->host == url->host &&
               again->port == url->port && again->path == url->path &&
               again->query.value_or("") == url->query.value_or("") &&
               again->fragment.value_or("") == url->fragment.value_or(""));

    const auto appended = net::append_query(url_text, pairs);
    FUZZ_CHECK(appended.ok());
    const auto reread = net::parse_url(*appended);
    FUZZ_CHECK(reread.ok());
    // The new pairs must go into the query without disturbing the fragment.
    FUZZ_CHECK(reread->fragment.value_or("") == url->fragment.value_or(""));
    if (!pairs.empty()) {
      FUZZ_CHECK(reread->query.has_value());
      // Compares only the end, since the URL may have brought a query of its own.
      FUZZ_CHECK(reread->query->ends_with(encoded));
    }
  }
  return 0;
}
