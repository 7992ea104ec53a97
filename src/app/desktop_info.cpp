#include "app/desktop_info.h"

#include <optional>

#include "models/catalogue.h"
#include "models/engine_state.h"
#include "models/hardware.h"
#include "shell/app_handle.h"
#include "shell/system_handoff.h"
#include "util/text.h"

namespace corvalent {
namespace {

std::optional<std::string> copy_last_engine_error(EngineState& state) {
  auto lock = state.last_engine_error.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

}  // namespace

nlohmann::ordered_json get_desktop_info(AppHandle& app, EngineState& state) {
  const HardwareInfo hardware = detect_hardware();
  const std::optional<std::string> engine_error = copy_last_engine_error(state);
  const std::string models_dir = text::to_utf8_lossy(resolve_models_dir(app).native());

  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["appVersion"] = kAppVersion;
  info["os"] = hardware.os;
  info["arch"] = hardware.arch;
  info["chip"] = hardware.chip;
  info["ramGb"] = hardware.ram_gb;
  info["hardwareTier"] = hardware.tier;
  info["engineBackend"] = hardware.engine_backend;
  info["sidecarPort"] = state.engine_port;
  info["sidecarError"] = engine_error ? nlohmann::ordered_json(*engine_error) : nlohmann::ordered_json(nullptr);
  info["modelsDir"] = models_dir;
  info["updaterConfigured"] = false;
  return info;
}

Result<nlohmann::json> open_external_url(AppHandle& app, const std::string& url) {
  const auto& permissions = built_in_permission_table();
  if (!permissions) return err(permissions.error());
  if (auto refusal = opener_url_refusal(*permissions, "open_external_url", url)) return err(*refusal);
  if (auto error = app.open_url(url)) return err(*error);
  return nlohmann::json(nullptr);
}

}  // namespace corvalent
