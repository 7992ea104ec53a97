#include "context/origin_pattern.h"

#include "net/url.h"
#include "util/text.h"

namespace corvalent::context {
namespace {

using text::is_ascii_digit;

// Decimal digits without a leading zero, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s[0] == '0' && s.size() > 1)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool has_empty_label(std::string_view host) {
  return host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos;
}

// The origin at the start of `text`, read by the strict URL reader, when the
// text writes it exactly as the browser serializes it ("scheme://host", the
// host in lower case) followed by an optional ":port"; `rest` is what
// follows. Only the special schemes other than "file" have such origins.
std::optional<Origin> read_origin(std::string_view text, std::string_view& rest) {
  const auto url = net::parse_url(text, net::UrlReading::kStrict);
  if (!url || !net::is_special_scheme(url->scheme) || url->scheme == "file") return std::nullopt;
  const std::string head = url->scheme + "://" + url->host;
  if (!text.starts_with(head) || has_empty_label(url->host)) return std::nullopt;
  Origin origin{url->scheme, url->host, std::nullopt};
  rest = text.substr(head.size());
  if (rest.starts_with(':')) {
    std::size_t end = 1;
    while (end < rest.size() && is_ascii_digit(rest[end])) ++end;
    origin.port = parse_port(rest.substr(1, end - 1));
    if (!origin.port) return std::nullopt;
    rest.remove_prefix(end);
  }
  return origin;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
  std::string_view rest;
  auto origin = read_origin(text, rest);
  if (!origin || !rest.empty()) return std::nullopt;
  return origin;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool RemotePattern::matches(const Origin& origin) const {
  if (origin.scheme != scheme) return false;
  const bool host_matches =
      any_subdomain ? origin.host.size() > domain.size() + 1 && origin.host.ends_with("." + domain)
                    : origin.host == domain;
  if (!host_matches) return false;
  const auto effective = [](const std::optional<std::uint16_t>& port, std::string_view s) {
    return port ? port : default_port(s);
  };
  return effective(origin.port, origin.scheme) == effective(port, scheme);
}

Result<RemotePattern> parse_remote_pattern(std::string_view text) {
  const auto invalid = [&] { return err("invalid remote origin pattern \"" + std::string(text) + "\""); };
  std::string_view rest;
  auto origin = read_origin(text, rest);
  if (!origin || rest != "/*") return invalid();
  RemotePattern pattern;
  pattern.text = text;
  pattern.scheme = std::move(origin->scheme);
  pattern.domain = std::move(origin->host);
  pattern.port = origin->port;
  if (pattern.domain.starts_with("*.")) {
    pattern.any_subdomain = true;
    pattern.domain.erase(0, 2);
  }
  if (pattern.domain.find('*') != std::string::npos || has_empty_label(pattern.domain)) return invalid();
  return pattern;
}

}  // namespace corvalent::context
