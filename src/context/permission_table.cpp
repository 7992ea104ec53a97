#include "context/permission_table.h"

#include <algorithm>
#include <set>
#include <utility>

#include "context/configuration.h"

namespace corvalent::context {
namespace {

struct Granted {
  const Manifest* manifest;
  const Permission* permission;
};

// Expands permission references into permissions, sets recursively.
class Expander {
 public:
  explicit Expander(const Manifests& manifests) : manifests_(manifests) {}

  Status expand(std::string_view reference, std::string_view home, std::vector<Granted>& out) {
    const std::size_t colon = reference.rfind(':');
    const std::string_view manifest_name = colon == std::string_view::npos ? home : reference.substr(0, colon);
    const std::string_view id = colon == std::string_view::npos ? reference : reference.substr(colon + 1);
    const auto manifest = manifests_.find(manifest_name);
    if (manifest == manifests_.end()) {
      return err("unknown permission manifest \"" + std::string(manifest_name) + "\" in \"" + std::string(reference) +
                 "\"");
    }
    const Manifest& m = manifest->second;
    if (const auto permission = m.permissions.find(id); permission != m.permissions.end()) {
      out.push_back({&m, &permission->second});
      return {};
    }
    const std::vector<std::string>* members = nullptr;
    if (const auto set = m.sets.find(id); set != m.sets.end()) {
      members = &set->second;
    } else if (id == "default" && m.default_set) {
      members = &*m.default_set;
    } else {
      return err("unknown permission \"" + std::string(reference) + "\"");
    }
    const std::string key = m.name + ":" + std::string(id);
    if (!open_sets_.insert(key).second) return err("permission set \"" + key + "\" contains itself");
    for (const std::string& member : *members) {
      if (Status status = expand(member, m.name, out); !status) return status;
    }
    open_sets_.erase(key);
    return {};
  }

 private:
  const Manifests& manifests_;
  std::set<std::string> open_sets_;
};

Result<std::vector<CallContext>> contexts_of(const Capability& capability) {
  std::vector<CallContext> contexts;
  for (const std::string& text : capability.remote) {
    auto pattern = parse_remote_pattern(text);
    if (!pattern) return err(pattern.error());
    contexts.push_back({std::move(*pattern), capability.windows});
  }
  if (capability.local) contexts.push_back({std::nullopt, capability.windows});
  return contexts;
}

void add_contexts(std::map<std::string, std::vector<CallContext>, std::less<>>& table, const std::string& command,
                  const std::vector<CallContext>& contexts) {
  auto& entry = table[command];
  entry.insert(entry.end(), contexts.begin(), contexts.end());
}

void add_scope(Scope& scope, const Scope& from) {
  scope.allow.insert(scope.allow.end(), from.allow.begin(), from.allow.end());
  scope.deny.insert(scope.deny.end(), from.deny.begin(), from.deny.end());
}

Status grant(ResolvedTable& table, const Capability& capability, const std::vector<Granted>& granted) {
  auto contexts = contexts_of(capability);
  if (!contexts) return err(contexts.error());
  std::set<std::pair<const Manifest*, const Permission*>> seen;
  for (const Granted& g : granted) {
    if (!seen.emplace(g.manifest, g.permission).second) continue;
    for (const std::string& command : g.permission->allow_commands) add_contexts(table.allowed, command, *contexts);
    for (const std::string& command : g.permission->deny_commands) add_contexts(table.denied, command, *contexts);
    if (!g.permission->scope.allow.empty() || !g.permission->scope.deny.empty()) {
      add_scope(table.global_scopes[g.manifest->name], g.permission->scope);
    }
  }
  return {};
}

bool window_matches(const CallContext& context, std::string_view label) {
  return std::find(context.windows.begin(), context.windows.end(), label) != context.windows.end();
}

bool origin_matches(const CallContext& context, std::string_view origin, const std::optional<Origin>& parsed) {
  if (!context.remote) return origin == kLocalOrigin;
  return parsed && context.remote->matches(*parsed);
}

bool any_matches(const std::vector<CallContext>& contexts, std::string_view label, std::string_view origin) {
  const std::optional<Origin> parsed = parse_origin(origin);
  return std::any_of(contexts.begin(), contexts.end(), [&](const CallContext& context) {
    return window_matches(context, label) && origin_matches(context, origin, parsed);
  });
}

// '*' stands for any run of characters; everything else is literal.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // pattern position after the last '*'
  std::size_t star_text = 0;                  // text position that '*' was last tried up to
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in(const std::vector<nlohmann::json>& values, std::string_view url) {
  return std::any_of(values.begin(), values.end(), [&](const nlohmann::json& value) {
    const auto pattern = value.find("url");
    return pattern != value.end() && pattern->is_string() && glob_matches(pattern->get<std::string>(), url);
  });
}

}  // namespace

Result<ResolvedTable> resolve_permissions(const Manifests& manifests, std::span<const Capability> capabilities) {
  ResolvedTable table;
  for (const Capability& capability : capabilities) {
    Expander expander(manifests);
    std::vector<Granted> granted;
    for (const std::string& reference : capability.permissions) {
      if (Status status = expander.expand(reference, kAppManifest, granted); !status) {
        return err("capability \"" + capability.identifier + "\": " + status.error());
      }
    }
    if (Status status = grant(table, capability, granted); !status) {
      return err("capability \"" + capability.identifier + "\": " + status.error());
    }
  }
  return table;
}

Result<PermissionTable> build_permission_table(std::span<const EmbeddedText> manifest_texts,
                                               std::span<const EmbeddedText> capability_texts, std::string_view d1,
                                               std::string_view d2) {
  auto impl = std::make_shared<PermissionTable::Impl>();
  for (const EmbeddedText& text : manifest_texts) {
    auto manifest = parse_manifest(text.text);
    if (!manifest) return err(std::string(text.name) + ": " + manifest.error());
    const std::string name = manifest->name;
    if (!impl->manifests.emplace(name, std::move(*manifest)).second) {
      return err(std::string(text.name) + ": a second manifest named \"" + name + "\"");
    }
  }
  std::vector<Capability> capabilities;
  for (const EmbeddedText& text : capability_texts) {
    auto capability = parse_capability(expand_domains(text.text, d1, d2));
    if (!capability) return err(std::string(text.name) + ": " + capability.error());
    capabilities.push_back(std::move(*capability));
  }
  auto table = resolve_permissions(impl->manifests, capabilities);
  if (!table) return err(table.error());
  impl->table = std::move(*table);
  PermissionTable permissions;
  permissions.impl = std::move(impl);
  return permissions;
}

}  // namespace corvalent::context

namespace corvalent {

bool PermissionTable::allows(std::string_view command, std::string_view window_label,
                             std::string_view origin) const {
  if (!impl) return false;
  const auto& table = impl->table;
  if (const auto denied = table.denied.find(command);
      denied != table.denied.end() && context::any_matches(denied->second, window_label, origin)) {
    return false;
  }
  const auto allowed = table.allowed.find(command);
  return allowed != table.allowed.end() && context::any_matches(allowed->second, window_label, origin);
}

bool PermissionTable::opener_url_allowed(std::string_view url) const {
  if (!impl) return false;
  const auto scope = impl->table.global_scopes.find("opener");
  if (scope == impl->table.global_scopes.end()) return false;
  return context::url_in(scope->second.allow, url) && !context::url_in(scope->second.deny, url);
}

std::vector<std::string> PermissionTable::allowed_commands() const {
  std::vector<std::string> commands;
  if (!impl) return commands;
  for (const auto& [command, contexts] : impl->table.allowed) commands.push_back(command);
  return commands;
}

}  // namespace corvalent
