// Reading JSON that comes from outside the host (page bodies, event payloads,
// engine answers). The JSON library writes, copies and compares values
// recursively, so a value nested deep enough would overflow the stack: text
// nested deeper than the limit is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvalent::bounded_json {

// Arrays and objects may nest this deep, and no deeper.
inline constexpr std::size_t kMaxDepth = 512;

// True when `text` (well-formed or not) opens more than `max_depth` arrays or
// objects inside one another; brackets inside strings do not count. One pass,
// no recursion.
bool nests_deeper_than(std::string_view text, std::size_t max_depth = kMaxDepth);

// "JSON nests deeper than 512 levels"
std::string too_deep_message(std::size_t max_depth = kMaxDepth);

// "JSON text holds a NUL byte"
std::string nul_byte_message();

// `text` parsed as a `Json` (nlohmann::json or ordered_json). The error is
// too_deep_message() for text nested too deep, nul_byte_message() for text
// with a NUL byte anywhere (no JSON text holds one, and the parser would take
// it for the end of the text), else the parser's description.
template <class Json>
Result<Json> parse(std::string_view text, std::size_t max_depth = kMaxDepth) {
  if (text.find('\0') != std::string_view::npos) return err(nul_byte_message());
  if (nests_deeper_than(text, max_depth)) return err(too_deep_message(max_depth));
  try {
    return Json::parse(text);
  } catch (const typename Json::exception& e) {
    return err(e.what());
  }
}

}  // namespace corvalent::bounded_json
