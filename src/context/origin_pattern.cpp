#include "context/origin_pattern.h"

#include <cctype>

#include "util/text.h"

namespace corvalent::context {
namespace {

bool is_scheme(std::string_view s) {
  if (s.empty() || std::islower(static_cast<unsigned char>(s[0])) == 0) return false;
  for (const char c : s) {
    if (!(std::islower(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0 ||
          c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// Lower-case DNS-style name or dotted address: non-empty labels of letters,
// digits and '-'.
bool is_host(std::string_view s) {
  if (s.empty()) return false;
  std::size_t label = 0;
  for (const char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::islower(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0 ||
               c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label != 0;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '+') return std::nullopt;
  const auto value = text::parse_u64(s);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "scheme://authority" split into its parts; `authority` is host[:port].
std::optional<Origin> split_origin(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = text.substr(0, sep);
  std::string_view authority = text.substr(sep + 3);
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    origin.port = parse_port(authority.substr(colon + 1));
    if (!origin.port) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  origin.host = authority;
  if (!is_scheme(origin.scheme) || !is_host(origin.host)) return std::nullopt;
  return origin;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) { return split_origin(text); }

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
  if (!text.ends_with("/*")) return err("invalid remote origin pattern \"" + std::string(text) + "\"");
  std::string origin_part(text.substr(0, text.size() - 2));
  RemotePattern pattern;
  pattern.text = text;
  if (const std::size_t sep = origin_part.find("://");
      sep != std::string::npos && origin_part.compare(sep + 3, 2, "*.") == 0) {
    pattern.any_subdomain = true;
    origin_part.erase(sep + 3, 2);
  }
  auto origin = split_origin(origin_part);
  if (!origin) return err("invalid remote origin pattern \"" + std::string(text) + "\"");
  pattern.scheme = std::move(origin->scheme);
  pattern.domain = std::move(origin->host);
  pattern.port = origin->port;
  return pattern;
}

}  // namespace corvalent::context
