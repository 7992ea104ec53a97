// The chunk-state file: whatever the stored text, reading it never fails
// badly, and a state it accepts writes back to text that reads the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "models/chunk_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalent;
  const std::string_view text = fuzz::as_text(data, size);
  const auto state = parse_chunk_state(text);
  if (!state) return 0;
  // JSON has no raw NUL byte: one that the reader took for the end hid trailing text.
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  const std::string written = chunk_state_text(*state);
  const auto again = parse_chunk_state(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *state);
  FUZZ_CHECK(chunk_state_text(*again) == written);
  return 0;
}
