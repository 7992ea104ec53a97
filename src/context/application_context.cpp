// Placeholder until the application context lands: no page may call anything.
#include "context/application_context.h"

namespace corvalent {

struct PermissionTable::Impl {};

bool PermissionTable::allows(std::string_view, std::string_view, std::string_view) const { return false; }
bool PermissionTable::opener_url_allowed(std::string_view) const { return false; }
std::vector<std::string> PermissionTable::allowed_commands() const { return {}; }

std::optional<Asset> ApplicationContext::asset_for_path(std::string_view) const { return std::nullopt; }

Result<ApplicationContext> build_application_context() {
  ApplicationContext context;
  context.identity = {"Corvalent Desktop", "0.1.0", "ai.corvalent.desktop"};
  context.window = {"main", "Corvalent Desktop", std::string("https://") + CORVALENT_D1 + "/image-agent",
                    1360, 880, 1024, 700};
  return context;
}

}  // namespace corvalent
