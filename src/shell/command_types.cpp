/*
 * Builds the texts that page calls are answered with: refusal messages and the JSON envelope
 * around an outcome.
 */
#include "shell/command_types.h"

namespace corvalent {

std::string command_not_found(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string command_not_allowed(std::string_view name, std::string_view window_label, std::string_view origin) {
  return std::string(name) + " not allowed on window \"" + std::string(window_label) + "\" from origin " +
         (origin.empty() ? std::string("(none)") : std::string(origin));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string to_json_text(const nlohmann::json& value) {
  // Compact, on one line. Invalid UTF-8 turns into replacement characters; the default handler
  // would throw instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string answer_body(const CommandOutcome& outcome) {
  // The value is already JSON text and is inserted as it is: [1] gives {"ok":[1]}. An error is
  // plain text, so it is quoted and escaped first.
  if (outcome.ok()) return "{\"ok\":" + outcome.value() + "}";
  return "{\"err\":" + to_json_text(nlohmann::json(outcome.error())) + "}";
}

}  // namespace corvalent
