#include "context/application_context.h"

#include "context/asset_table.h"
#include "context/configuration.h"
#include "context/embedded.h"
#include "context/permission_table.h"

namespace corvalent {

std::optional<Asset> ApplicationContext::asset_for_path(std::string_view path) const {
  return context::find_asset(context::embedded_assets(), path);
}

std::span<const std::uint8_t> ApplicationContext::default_window_icon_rgba() const {
  return context::embedded_window_icon_rgba();
}

const Result<PermissionTable>& built_in_permission_table() {
  static const Result<PermissionTable> table = context::build_permission_table(
      context::embedded_manifests(), context::embedded_capabilities(), CORVALENT_D1, CORVALENT_D2);
  return table;
}

Result<ApplicationContext> build_application_context() {
  auto config = context::parse_configuration(
      context::expand_domains(context::embedded_configuration(), CORVALENT_D1, CORVALENT_D2));
  if (!config) return err(config.error());
  const auto& permissions = built_in_permission_table();
  if (!permissions) return err(permissions.error());

  ApplicationContext context;
  context.identity = std::move(config->identity);
  context.window = std::move(config->window);
  context.package = std::move(config->package);
  context.bundle_icons = std::move(config->icons);
  context.permissions = *permissions;
  return context;
}

}  // namespace corvalent
