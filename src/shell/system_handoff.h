// What a page's command may hand to the system or to a C API. Every command
// that passes on a URL or a path from a page asks here first, so the
// page-facing opener command and the host's own link command refuse the same
// things.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/application_context.h"

namespace corvalent {

// The refusal of a text argument that holds a NUL byte: a C API would stop
// there and act on a shorter text than the page sent. None when it holds none.
std::optional<std::string> nul_byte_refusal(std::string_view command, std::string_view key, std::string_view value);

// Why `url`, the "url" argument of `command`, may not be opened: a NUL byte,
// or a URL outside the opener's scope ("Not allowed to open url ..."). None
// when the system may be asked to open it.
std::optional<std::string> opener_url_refusal(const PermissionTable& permissions, std::string_view command,
                                              std::string_view url);

}  // namespace corvalent
