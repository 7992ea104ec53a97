// URLs (libcurl's URL API) and WHATWG application/x-www-form-urlencoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvalent::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; empty when the URL has none
  std::optional<std::uint16_t> port;  // only when written in the URL
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  std::string text;                     // the whole URL as the parser writes it
};

// Parses an absolute URL of any scheme. The error is the parser's text.
Result<Url> parse_url(std::string_view text);

// `url` with `pairs` form-encoded onto its query (after '&' when it already
// has one), fragment kept last. The error is the parser's text.
Result<std::string> append_query(std::string_view url, const QueryPairs& pairs);

// WHATWG serializer: space as '+', ASCII alphanumerics and *-._ bare, every
// other byte %XX in upper case; pairs joined with '&'.
std::string form_urlencode(const QueryPairs& pairs);

// WHATWG parser: split on '&', skip empty pieces, first '=' splits name from
// value, '+' is a space, %XX decoded, invalid UTF-8 replaced by U+FFFD.
QueryPairs form_urldecode(std::string_view query);

}  // namespace corvalent::net
