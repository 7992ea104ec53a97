// Calling origins, remote origin patterns and the permission table's
// decision, against a reference match of the pattern rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/application_context.h"
#include "context/origin_pattern.h"
#include "fuzz_support.h"

namespace {

using namespace corvalent;
using context::Origin;

// The port is written only when the origin has one, so that reading the text again can give back
// an absent port as absent.
std::string origin_text(const Origin& origin) {
  std::string text = origin.scheme + "://" + origin.host;
  if (origin.port) text += ":" + std::to_string(*origin.port);
  return text;
}

// Ports are compared as stored: an absent port and an explicit 443 differ here, though
// reference_matches treats them as equal for https.
bool same(const Origin& a, const Origin& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

bool reference_matches(const context::RemotePattern& pattern, const Origin& origin) {
  if (origin.scheme != pattern.scheme) return false;
  const std::string& host = origin.host;
  const std::string& domain = pattern.domain;
  // The length test must come first, as it keeps the subtractions below from wrapping. For the
  // domain "b.co" a host needs at least 6 characters: "a.b.co" passes, "b.co" is too short, and
  // "xab.co" fails because no dot precedes the domain.
  const bool host_ok = pattern.any_subdomain ? host.size() > domain.size() + 1 &&
                                                   host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                                   host[host.size() - domain.size() - 1] == '.'
                                             : host == domain;
  // Fills in the scheme's default, so https without a port equals https with 443. For other
  // schemes an absent port equals only another absent one.
  const auto port = [](const std::optional<std::uint16_t>& p, const std::string& scheme) -> std::optional<std::uint16_t> {
    if (p) return p;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
  };
  return host_ok && port(origin.port, origin.scheme) == port(pattern.port, pattern.scheme);
}

const PermissionTable& built_in_table() {
  static const PermissionTable table = [] {
    auto context = build_application_context();
    FUZZ_CHECK(context.ok());
    // Returns a copy, so the table outlives the context it was built in.
    return context->permissions;
  }();
  return table;
}

}  // namespace

// Input: origin, pattern, command and window label, one per line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields(fuzz::as_text(data, size), 4);
  const std::string_view origin_field = fields[0], pattern_field = fields[1], command = fields[2], label = fields[3];

  const auto origin = context::parse_origin(origin_field);
  if (origin) {
    // Its parts write back to an origin that reads the same.
    const auto again = context::parse_origin(origin_text(*origin));
    FUZZ_CHECK(again && same(*again, *origin));
    // The search starts after "://", since the scheme's own slashes would otherwise be found.
    FUZZ_CHECK(origin_field.find_first_of("/?#@", origin_field.find("://") + 3) == std::string_view::npos);
  }

  const auto pattern = context::parse_remote_pattern(pattern_field);
  if (pattern) {
    FUZZ_CHECK(pattern->text == pattern_field);
    const Origin own{pattern->scheme, pattern->domain, pattern->port};
    // The bare domain matches an exact pattern but not a subdomain one; with "a." in front it is
    // the other way round.
    FUZZ_CHECK(pattern->matches(own) == !pattern->any_subdomain);
    const Origin below{pattern->scheme, "a." + pattern->domain, pattern->port};
    FUZZ_CHECK(pattern->matches(below) == pattern->any_subdomain);
    if (origin) FUZZ_CHECK(pattern->matches(*origin) == reference_matches(*pattern, *origin));
  }

  // Only a well-formed origin (or the local one) is ever allowed anything.
  const PermissionTable& table = built_in_table();
  if (table.allows(command, label, origin_field)) {
    // This holds one way only: an origin that parses may still be refused.
    FUZZ_CHECK(origin_field == kLocalOrigin || origin.has_value());
  }
  (void)table.opener_url_allowed(origin_field);
  return 0;
}
