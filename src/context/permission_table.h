// Resolution of the manifests and capabilities into the table of allowed
// commands that PermissionTable checks.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/application_context.h"
#include "context/embedded.h"
#include "context/manifest.h"
#include "context/origin_pattern.h"
#include "util/result.h"

namespace corvalent::context {

// Where a command may be called from: a window label and either the local
// origin (no pattern) or a remote origin pattern.
struct CallContext {
  std::optional<RemotePattern> remote;  // none: the local origin
  std::vector<std::string> windows;
};

struct ResolvedTable {
  std::map<std::string, std::vector<CallContext>, std::less<>> allowed;
  std::map<std::string, std::vector<CallContext>, std::less<>> denied;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by manifest (plugin) name
};

// Every permission that a capability grants (sets expanded, recursively)
// gives each of its commands one context per origin of the capability; scope
// values are gathered per manifest. Fails on an unknown manifest, permission
// or set, a set that contains itself, or a malformed remote pattern.
Result<ResolvedTable> resolve_permissions(const Manifests& manifests, std::span<const Capability> capabilities);

}  // namespace corvalent::context

namespace corvalent {

struct PermissionTable::Impl {
  context::Manifests manifests;
  context::ResolvedTable table;
};

}  // namespace corvalent

namespace corvalent::context {

// The table from the manifests' and capabilities' JSON texts, with "{D1}" and
// "{D2}" in the capabilities replaced by `d1` and `d2`.
Result<PermissionTable> build_permission_table(std::span<const EmbeddedText> manifests,
                                               std::span<const EmbeddedText> capabilities, std::string_view d1,
                                               std::string_view d2);

}  // namespace corvalent::context
