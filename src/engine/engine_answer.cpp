/*
 * Reads an HTTP answer into one buffer under a byte limit, then parses it as JSON while its
 * longest string stays in that same buffer. Each arriving piece first passes through a watcher
 * whose flag, once set, switches from the plain limit to the one for answers with a result. After
 * a complete transfer the buffer is moved into the parser, which puts a short marker where the
 * long string stood, parses the small remainder and gives the trimmed buffer to the marked value.
 */
#include "engine/engine_answer.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "util/bounded_json.h"

namespace corvalent {
namespace {

using nlohmann::json;

// Room beyond the answer for the head a data URL puts in front of its base64.
constexpr std::size_t kDataUrlRoom = 256;
constexpr std::size_t kLiftAtLeast = 64 * 1024;

// Follows an answer as it streams in and notes when its top-level "result"
// member opens an object. One pass, no recursion, a few bytes of state.
class ResultWatcher {
 public:
  bool saw_result() const { return saw_result_; }

  void feed(std::string_view piece) {
    for (const char c : piece) {
      if (saw_result_) return;
      step(c);
    }
  }

 private:
  // Works on one character without lookahead, so a piece may end anywhere, even inside an escape.
  // For {"result":{ the first brace makes depth_ 1 and expects a name, the closing quote sets
  // key_done_, the colon sets awaiting_result_ and the second brace sets saw_result_. With
  // "result":null the letter n clears the wait and the flag stays unset.
  void step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
        key_plain_ = false;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          key_done_ = true;
        }
      } else if (in_key_ && key_.size() <= 8) {
        // At most nine characters are kept, so a very long name costs no memory and, once cut,
        // still cannot equal the six of "result".
        key_.push_back(c);
      }
      return;
    }
    const bool top = depth_ == 1;
    switch (c) {
      case '"':
        in_string_ = true;
        if (top && expecting_key_) {
          in_key_ = true;
          key_plain_ = true;
          key_.clear();
          expecting_key_ = false;
        }
        awaiting_result_ = false;
        break;
      case ':':
        if (top && key_done_) awaiting_result_ = key_plain_ && key_ == "result";
        key_done_ = false;
        break;
      case '{':
      case '[':
        if (top && awaiting_result_ && c == '{') saw_result_ = true;
        awaiting_result_ = false;
        ++depth_;
        expecting_key_ = depth_ == 1 && c == '{';
        break;
      case '}':
      case ']':
        // An unmatched closing bracket must not wrap the unsigned depth around.
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (top) expecting_key_ = true;
        awaiting_result_ = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        awaiting_result_ = false;
        break;
    }
  }

  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool expecting_key_ = false;
  bool in_key_ = false;
  bool key_plain_ = false;
  bool key_done_ = false;
  bool awaiting_result_ = false;
  bool saw_result_ = false;
  std::string key_;
};

// GiB is tried first because its multiples are multiples of MiB too: 1073741824 gives "1 GiB",
// 1048576 gives "1 MiB" and 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string too_large_message(std::size_t limit, bool with_result) {
  return "the engine's answer is larger than " + size_text(limit) + (with_result ? "" : " without a result");
}

// The reader's own description, without the library's "[json.exception...] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Where the content of the longest plain string value lies: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Bytes of 0x80 and above fail whether char is signed or not: they are either negative or beyond
// the upper bound.
bool plain_char(char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

std::optional<Span> longest_plain_string(const std::string& text) {
  std::optional<Span> best;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t begin = ++i;
    bool plain = true;
    while (i < n && text[i] != '"') {
      if (text[i] == '\\') {
        plain = false;
        ++i;  // the escaped character cannot end the string
      } else if (!plain_char(text[i])) {
        plain = false;
      }
      ++i;
    }
    if (i >= n) break;
    const std::size_t end = i++;
    if (!plain || end - begin < kLiftAtLeast || (best && end - begin <= best->end - best->begin)) continue;
    std::size_t next = i;
    while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) ++next;
    if (next < n && text[next] == ':') continue;  // a member name, not a value
    best = Span{begin, end};
  }
  return best;
}

std::string random_marker() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", device());
    out += hex;
  }
  return out;
}

// The string value equal to `wanted`, searched without recursion.
json* find_string_value(json& root, const std::string& wanted) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_string() && value->get_ref<const std::string&>() == wanted) return value;
    if (value->is_structured()) {
      for (json& child : *value) pending.push_back(&child);
    }
  }
  return nullptr;
}

Result<json> parse_text(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return err(parse_error_text(e));
  }
}

}  // namespace

Result<json> parse_engine_answer(std::string text) {
  if (bounded_json::nests_deeper_than(text)) return err(bounded_json::too_deep_message());
  const std::optional<Span> span = longest_plain_string(text);
  if (!span) return parse_text(text);

  // The long value is swapped for a marker no answer can hold by chance, the
  // rest is parsed, and the marker then takes the text's own buffer, trimmed
  // in place to the value.
  const std::string marker = random_marker();
  std::string rest;
  rest.reserve(text.size() - (span->end - span->begin) + marker.size() + 8);
  // The escape is written out as six characters because JSON forbids a raw control character
  // inside a string; the parser turns it into the single byte searched for below. The span
  // excludes the quotes, so they stay around the marker.
  rest.append(text, 0, span->begin).append("\\u0001").append(marker).append(text, span->end);
  auto parsed = parse_text(rest);
  if (!parsed) return parsed;
  json* slot = find_string_value(parsed.value(), "\x01" + marker);
  // Where a member name is repeated the parser keeps the last value, so the marker may be gone.
  // The text is still whole at this point and can be parsed in the ordinary way.
  if (slot == nullptr) return parse_text(text);
  // The tail goes first, as cutting the front would shift the end position. Size threshold aside,
  // {"a":"AAAA"} has the span 6 to 10, and the two cuts leave AAAA.
  text.erase(span->end);
  text.erase(0, span->begin);
  *slot = std::move(text);
  return parsed;
}

EngineAnswer read_engine_answer(net::HttpClient& client, const net::HttpRequest& request, const AnswerLimits& limits) {
  EngineAnswer answer;
  std::string body;
  ResultWatcher watcher;
  std::optional<std::string> too_large;
  const net::HttpOutcome outcome = client.stream(
      request,
      [&](const net::HttpHead& head) {
        if (const auto length = head.header("content-length")) {
          const unsigned long long declared = std::strtoull(length->c_str(), nullptr, 10);
          // The declared length only guides the reservation: one above the limit reserves nothing,
          // and text that is not a number reads as 0. The bound that counts is the one checked on
          // each piece.
          if (declared <= limits.with_result) body.reserve(static_cast<std::size_t>(declared) + kDataUrlRoom);
        }
        return true;
      },
      [&](std::string_view piece) {
        // The watcher sees the piece before the limit is chosen, so the piece that opens the
        // result object is already measured against the limit for results.
        watcher.feed(piece);
        const bool with_result = watcher.saw_result();
        const std::size_t limit = with_result ? limits.with_result : limits.plain;
        if (body.size() + piece.size() > limit) {
          too_large = too_large_message(limit, with_result);
          return false;
        }
        body.append(piece);
        return true;
      });
  answer.head = outcome.head;
  if (!outcome.head) {
    answer.error = outcome.error.value_or("no answer");
    return answer;
  }
  // Checked before the transfer's own outcome, so that the message naming the limit is the one
  // reported.
  if (too_large) {
    answer.error = *too_large;
    return answer;
  }
  if (outcome.error || outcome.aborted) {
    answer.error = outcome.error.value_or("the transfer was stopped");
    return answer;
  }
  auto parsed = parse_engine_answer(std::move(body));
  if (!parsed) {
    answer.error = parsed.error();
    return answer;
  }
  answer.body = std::move(parsed.value());
  return answer;
}

}  // namespace corvalent
