// The nesting guard against the JSON library's own reading of the depth of
// well-formed text, and the guarded parse against the plain one.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "util/bounded_json.h"

namespace {

using nlohmann::json;

// Counts the deepest nesting as the parser walks the text (no recursion).
struct DepthCounter : nlohmann::json_sax<json> {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalent;
  const std::string_view text = fuzz::as_text(data, size);
  const bool deep = bounded_json::nests_deeper_than(text);
  const bool has_nul = text.find('\0') != std::string_view::npos;

  DepthCounter counter;
  const bool well_formed = json::sax_parse(text, &counter);
  if (well_formed) {
    // The library reads a NUL byte outside a string as the end of the text;
    // the guard reads on, so it may refuse more there, never less.
    const bool deeper = counter.deepest > bounded_json::kMaxDepth;
    FUZZ_CHECK(has_nul ? deep || !deeper : deep == deeper);
  }

  const auto parsed = bounded_json::parse<json>(text);
  if (deep) {
    FUZZ_CHECK(!parsed.ok());
    FUZZ_CHECK(parsed.error() == bounded_json::too_deep_message());
    return 0;
  }
  if (has_nul) {
    // JSON has no raw NUL byte; the library takes one for the end of the
    // text, which must not drop what follows unread.
    FUZZ_CHECK(!parsed.ok());
    return 0;
  }
  FUZZ_CHECK(parsed.ok() == well_formed);
  if (parsed.ok()) {
    // Within the limit the value may be written and read again.
    const std::string written = parsed->dump(-1, ' ', false, json::error_handler_t::replace);
    const auto again = bounded_json::parse<json>(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *parsed);
  }
  return 0;
}
