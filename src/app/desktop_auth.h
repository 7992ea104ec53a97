// Desktop sign-in through the system browser and a one-shot loopback listener.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

class AppHandle;

// Opens the browser on the origin's completion page and starts the listener
// task; answers null once the browser has been opened.
Result<nlohmann::json> start_desktop_auth(AppHandle& app, const std::string& origin, const std::string& provider,
                                          const std::optional<std::string>& callback_url);

}  // namespace corvalent
