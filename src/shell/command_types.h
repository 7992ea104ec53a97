// What travels over the command channel: a call's outcome and the channel's
// own error texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

// One call's outcome: the answer as compact JSON text, or the error value
// (a plain message).
using CommandOutcome = Result<std::string>;

// Receives a call's outcome. Called exactly once per call, from any thread.
using AnswerFn = std::function<void(CommandOutcome)>;

std::string command_not_found(std::string_view name);
std::string command_not_allowed(std::string_view name, std::string_view window_label, std::string_view origin);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// A value as compact JSON text; bytes that are not UTF-8 become U+FFFD.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

// The response body of one call: {"ok": value} or {"err": message}.
std::string answer_body(const CommandOutcome& outcome);

}  // namespace corvalent
