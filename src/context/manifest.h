// Permission manifests and capabilities, as written in their JSON files.
//
// A manifest names its permissions and permission sets; a permission is
// referred to from outside its manifest as "manifest:identifier" (the
// manifest's "default" set as "manifest:default"), from inside it or, for the
// application's own manifest, from a capability by its identifier alone.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvalent::context {

// The application's own manifest: an allow and a deny permission per
// desktop command.
inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  Scope scope;
};

struct Manifest {
  std::string name;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  std::optional<std::vector<std::string>> default_set;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;  // window labels, matched exactly
  bool local = false;                // pages of the application's own local address
  std::vector<std::string> remote;   // remote origin patterns
  std::vector<std::string> permissions;
};

// Each fails with a message naming the item that is missing or malformed.
Result<Manifest> parse_manifest(std::string_view text);
Result<Capability> parse_capability(std::string_view text);

}  // namespace corvalent::context
