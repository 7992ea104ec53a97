#include "context/manifest.h"

namespace corvalent::context {
namespace {

using nlohmann::json;

std::vector<std::string> strings(const json& value) { return value.get<std::vector<std::string>>(); }

Permission read_permission(const json& value) {
  Permission permission;
  permission.identifier = value.at("identifier").get<std::string>();
  const json& commands = value.at("commands");
  permission.allow_commands = strings(commands.at("allow"));
  permission.deny_commands = strings(commands.at("deny"));
  if (const auto scope = value.find("scope"); scope != value.end()) {
    permission.scope.allow = scope->at("allow").get<std::vector<json>>();
    permission.scope.deny = scope->at("deny").get<std::vector<json>>();
  }
  return permission;
}

Result<Manifest> read_manifest(const json& root) {
  Manifest manifest;
  manifest.name = root.at("name").get<std::string>();
  const auto duplicate = [&](const std::string& id) {
    return err("manifest \"" + manifest.name + "\" defines \"" + id + "\" twice");
  };
  for (const json& value : root.at("permissions")) {
    Permission permission = read_permission(value);
    const std::string id = permission.identifier;
    if (!manifest.permissions.emplace(id, std::move(permission)).second) return duplicate(id);
  }
  for (const json& value : root.at("sets")) {
    const std::string id = value.at("identifier").get<std::string>();
    if (manifest.permissions.contains(id) || !manifest.sets.emplace(id, strings(value.at("permissions"))).second) {
      return duplicate(id);
    }
  }
  if (const json& set = root.at("default"); !set.is_null()) manifest.default_set = strings(set);
  return manifest;
}

Capability read_capability(const json& root) {
  Capability capability;
  capability.identifier = root.at("identifier").get<std::string>();
  capability.description = root.value("description", "");
  capability.windows = strings(root.at("windows"));
  const json& origins = root.at("origins");
  capability.local = origins.at("local").get<bool>();
  capability.remote = strings(origins.at("remote"));
  capability.permissions = strings(root.at("permissions"));
  return capability;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  try {
    return read_manifest(json::parse(text));
  } catch (const json::exception& e) {
    return err(std::string("invalid permission manifest: ") + e.what());
  }
}

Result<Capability> parse_capability(std::string_view text) {
  try {
    return read_capability(json::parse(text));
  } catch (const json::exception& e) {
    return err(std::string("invalid capability: ") + e.what());
  }
}

}  // namespace corvalent::context
