// The script injected at document start into the top frame of the "main"
// window: window.__DESKTOP__ (invoke, listen, opener, process) and the link
// opener's click handler.
#pragma once

#include <string>
#include <string_view>

namespace corvalent {

// The request header that carries the channel key.
inline constexpr const char* kChannelKeyHeader = "X-Corvalent-Key";

// The bridge script with `key` (hex digits only) built in.
std::string bridge_script(std::string_view key);

}  // namespace corvalent
