/*
 * Screens text bound for the system, returning a refusal message or nothing when it may pass. The
 * NUL test precedes the permission lookup, so the table judges only text that a C string can carry
 * whole.
 */
#include "shell/system_handoff.h"

#include "shell/command_types.h"

namespace corvalent {

std::optional<std::string> nul_byte_refusal(std::string_view command, std::string_view key, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return invalid_args(command, key, "the text holds a NUL byte");
}

std::optional<std::string> opener_url_refusal(const PermissionTable& permissions, std::string_view command,
                                              std::string_view url) {
  if (auto refusal = nul_byte_refusal(command, "url", url)) return refusal;
  if (!permissions.opener_url_allowed(url)) return "Not allowed to open url " + std::string(url);
  return std::nullopt;
}

}  // namespace corvalent
