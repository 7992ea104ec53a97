// Shared pieces of the fuzz targets: a check that stops the run, and the
// splitting of one input into the fields a reader takes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.h"

// A broken rule is a crash: libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace corvalent::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// How deep the arrays and objects of JSON text nest (brackets in strings do
// not count). Written apart from the host's own guard, so that a fault in
// the guard cannot hide itself from the checks built on this.
inline std::size_t json_text_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Ends an input only once every task it started has ended and freed what it
// held, so that a leak report after the input is a real leak. Call last.
inline void wait_for_started_tasks() {
  FUZZ_CHECK(runtime::wait_for_no_live_tasks(std::chrono::seconds(30)));
}

// The deepest nesting any JSON from outside may reach inside the host.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The first `count - 1` fields end at a newline; the last takes the rest, so
// it may hold newlines (and every field may hold NUL bytes). Missing fields
// are empty.
inline std::vector<std::string_view> split_fields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const auto end = input.find('\n');
    if (end == std::string_view::npos) break;
    fields.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  fields.push_back(input);
  fields.resize(count);
  return fields;
}

}  // namespace corvalent::fuzz
