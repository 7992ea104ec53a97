/*
 * Converts single JSON values to C++ types, or refuses them with a text that says what was found
 * and what was expected. The readers share one shape, a JSON value in and a Result out, so that
 * read_field and the positional reader can take any of them as a parameter. A wrong kind of value
 * gives "invalid type", and an integer outside the target's range gives "invalid value".
 */
#include "engine/payload_reader.h"

#include <cmath>
#include <limits>

namespace corvalent::payload {
namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // dump adds the quotes and escapes. The replace handler substitutes malformed UTF-8, where
      // the default handler would throw while an error text is being built.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The parser stores non-negative integers as unsigned and negative ones as signed, but JSON built
// in code can hold a non-negative signed value, so both branches test the range. 4294967295 is
// accepted; 4294967296 and -1 are invalid values, and 640.0 is an invalid type.
Result<std::uint32_t> read_u32(const json& value) {
  if (!value.is_number_integer()) return err(invalid_type(value, "u32"));
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return err(invalid_value(value, "u32"));
}

Result<std::optional<std::int64_t>> read_optional_i64(const json& value) {
  if (value.is_null()) return std::optional<std::int64_t>();
  if (!value.is_number_integer()) return err(invalid_type(value, "i64"));
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared while still unsigned: 9223372036854775808 is one past the signed maximum and would
    // turn negative in the cast.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err(invalid_value(value, "i64"));
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
  }
  return std::optional<std::int64_t>(value.get<std::int64_t>());
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Null is handled before read_string, which would refuse it; other kinds get that reader's own
// error.
Result<std::optional<std::string>> read_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return err(text.error());
  return std::optional<std::string>(std::move(text.value()));
}

Result<float> read_f32(const json& value) {
  if (!value.is_number()) return err(invalid_type(value, "f32"));
  const double d = value.get<double>();
  // Halfway between the largest float and the next power of two: from there on
  // the nearest 32-bit value is infinite (a plain cast would be undefined).
  constexpr double kOverflow = 3.4028235677973366e38;
  // Has to run before the cast below. 1e39 gives infinity and -1e39 negative infinity, neither of
  // them an error.
  if (std::fabs(d) >= kOverflow) return d > 0 ? std::numeric_limits<float>::infinity()
                                              : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The first item that is not a string ends the reading with its error, and the items read so far
// are discarded. An empty array gives an empty list.
Result<std::vector<std::string>> read_string_list(const json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) {
    auto text = read_string(item);
    if (!text) return err(text.error());
    out.push_back(std::move(text.value()));
  }
  return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace corvalent::payload
