// application/x-www-form-urlencoded, as the WHATWG URL Standard writes and
// reads it.
#include "net/url.h"
#include "net/url_host.h"
#include "util/text.h"

namespace corvalent::net {
namespace {

void encode_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      url_detail::percent_encode_into(out, c, url_detail::EncodeSet::kForm);
    }
  }
}

// '+' is a space; then the percent escapes; then invalid UTF-8 repaired.
std::string decode(std::string_view text) {
  // The plus signs go first, so an escaped plus survives: "a+b%2Bc" becomes "a b%2Bc" and then "a
  // b+c".
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return text::to_utf8_lossy(url_detail::percent_decode(spaced));
}

}  // namespace

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so an empty out marks the first pair even when its name
    // and value are both empty.
    if (!out.empty()) out += '&';
    encode_into(out, name);
    out += '=';
    encode_into(out, value);
  }
  return out;
}

QueryPairs form_urldecode(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators add no pair: "a=1&&b=2" gives two.
    if (piece.empty()) continue;
    // The first '=' splits, so "a=b=c" is name "a" with value "b=c", and "=x" has an empty name.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), "");
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace corvalent::net
