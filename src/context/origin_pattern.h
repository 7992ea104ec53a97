// Calling origins and the remote origin patterns of a capability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvalent::context {

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // only when written
};

// An Origin header value, exactly "scheme://host" or "scheme://host:port" as
// the browser serializes it: a special scheme other than "file", the host
// as the browser reads it (lower case, ASCII, no empty label), the port in
// decimal digits without a leading zero; no user, path, query or fragment.
// Anything else, "null" included, is nothing. Independent of the locale.
std::optional<Origin> parse_origin(std::string_view text);

// The port a URL of `scheme` means when it names none (80 for http, 443 for
// https), or nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// "scheme://host[:port]/*", where host is a domain or "*." and a domain,
// written as parse_origin wants it. An origin carries no path, so the only
// path a pattern may name is "/*".
struct RemotePattern {
  std::string text;
  std::string scheme;
  std::string domain;
  bool any_subdomain = false;         // "*.": a subdomain at any depth, not the domain itself
  std::optional<std::uint16_t> port;  // none: the scheme's default port

  bool matches(const Origin& origin) const;
};

// Fails with a message naming `text` when it is not of the form above.
Result<RemotePattern> parse_remote_pattern(std::string_view text);

}  // namespace corvalent::context
