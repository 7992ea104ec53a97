// The one URL reader for URLs that come from outside the host, and WHATWG
// application/x-www-form-urlencoded.
//
// The reader follows the WHATWG URL Standard's basic URL parser (what WebKit
// implements) for absolute URLs, so the scheme, host, port and path it gives
// are the ones the browser and the web view will use. It refuses, rather than
// guesses at, a host that is not ASCII (the browser would run IDNA on it).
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
  std::string scheme;                 // lower case, without ':'
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::string host;                   // as serialized ("[::1]", "127.0.0.1", lower case); empty when none
  std::optional<std::uint16_t> port;  // none when not written or the scheme's default
  std::string path;                   // serialized: "/a/b", or the opaque path of "data:..."
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  std::string text;                     // the whole URL, serialized as the browser does
};

enum class UrlReading {
  // Every absolute URL the browser reads, read its way: leading and trailing
  // spaces and controls are dropped, tabs and newlines removed, "\" is "/"
  // in special URLs, user information is kept apart from the host.
  kBrowser,
  // For URLs whose host decides trust: also refuses what a reader could take
  // more than one way: any white space or control character (NUL included),
  // a backslash, user information ("@" before the host), a percent-encoded
  // host.
  kStrict,
};

// Reads `text` as an absolute URL of any scheme. The error says why it is not
// one (or why a strict reading refuses it).
Result<Url> parse_url(std::string_view text, UrlReading reading = UrlReading::kBrowser);

// True for the schemes the URL Standard treats specially (http, https, ws,
// wss, ftp, file).
bool is_special_scheme(std::string_view scheme);

// `url` read as above with `pairs` form-encoded onto its query (after '&'
// when it already has one), the fragment kept last; the URL serialized.
Result<std::string> append_query(std::string_view url, const QueryPairs& pairs);

// WHATWG serializer: space as '+', ASCII alphanumerics and *-._ bare, every
// other byte %XX in upper case; pairs joined with '&'.
std::string form_urlencode(const QueryPairs& pairs);

// WHATWG parser: split on '&', skip empty pieces, first '=' splits name from
// value, '+' is a space, %XX decoded, invalid UTF-8 replaced by U+FFFD.
QueryPairs form_urldecode(std::string_view query);

}  // namespace corvalent::net
