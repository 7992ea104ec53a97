// Readers for the fields of the generation request records, with the JSON
// reader's refusal texts ("invalid type: null, expected u32", ...).
//
// Integers must be written as integers: nlohmann keeps 640.0 and 6.4e2 as
// floating-point values, which is how a fraction or an exponent is told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent::payload {

// What was found, in the reader's words: "null", "integer `5`", "string \"a\"", "map", ...
std::string describe(const nlohmann::json& value);

Result<std::uint32_t> read_u32(const nlohmann::json& value);
// Null is none.
Result<std::optional<std::int64_t>> read_optional_i64(const nlohmann::json& value);
Result<std::string> read_string(const nlohmann::json& value);
// Null is none.
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value);
// Any number, to the nearest 32-bit float (infinite beyond its range).
Result<float> read_f32(const nlohmann::json& value);
// An array of strings; null is refused.
Result<std::vector<std::string>> read_string_list(const nlohmann::json& value);

// Reads `key` of `object` into `out` with `reader` when the key is present.
template <class T, class Reader>
Status read_field(const nlohmann::json& object, std::string_view key, T& out, Reader reader) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  auto value = reader(*it);
  if (!value) return err(value.error());
  out = std::move(value.value());
  return {};
}

std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace corvalent::payload
