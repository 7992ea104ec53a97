/*
 * Measures the nesting depth of JSON text in one pass and words the refusals for text that may not
 * be parsed.
 */
#include "util/bounded_json.h"

namespace corvalent::bounded_json {

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 is ignored; decrementing would wrap the unsigned
        // count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string too_deep_message(std::size_t max_depth) {
  return "JSON nests deeper than " + std::to_string(max_depth) + " levels";
}

std::string nul_byte_message() { return "JSON text holds a NUL byte"; }

}  // namespace corvalent::bounded_json
