// The two desktop commands of the shell itself: the description of the
// desktop and opening a URL with the system's default handler. Main thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

inline constexpr const char* kAppVersion = "0.1.0";

// DesktopInfo: "appVersion", "os", "arch", "chip", "ramGb", "hardwareTier",
// "engineBackend", "sidecarPort", "sidecarError", "modelsDir",
// "updaterConfigured", in this order. Never fails: a poisoned error lock
// reads as null.
nlohmann::ordered_json get_desktop_info(AppHandle& app, EngineState& state);

// Hands `url`, unchanged, to the system's default handler when the opener's
// scope allows it (mailto:, tel:, http://, https://). Null on success; the
// opener's own refusal for a URL outside its scope or one holding a NUL byte,
// before anything reaches the system; the system's error text, unchanged,
// when it cannot open the URL.
Result<nlohmann::json> open_external_url(AppHandle& app, const std::string& url);

}  // namespace corvalent
