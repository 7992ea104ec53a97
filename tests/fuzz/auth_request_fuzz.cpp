// The sign-in callback's request: its target (the second word of the first
// line) against a reference split on Unicode white space, then its query,
// the return route and the nonce check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth_listener.h"
#include "fuzz_support.h"
#include "reference_text.h"
#include "util/text.h"

namespace {

using namespace corvalent;

std::string reference_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t at = 0, start = 0;
  while (at < line.size()) {
    const std::size_t length = fuzz::sequence_length(line.substr(at));  // `line` is well-formed
    if (fuzz::unicode_space(fuzz::decode(line.substr(at), length))) {
      if (at > start) words.push_back(line.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (at > start) words.push_back(line.substr(start, at - start));
  return words.size() >= 2 ? std::string(words[1]) : "/";
}

// Kept when it is a path ("/" first) that, read as a browser reads it (a
// backslash is a slash), stays on this origin, and holds no control a browser
// would drop or keep.
std::string reference_path(const std::optional<std::string>& path) {
  if (!path || path->empty() || path->front() != '/') return "/image-agent";
  std::string as_browser = *path;
  for (char& c : as_browser) {
    if (static_cast<unsigned char>(c) < 0x20) return "/image-agent";
    if (c == '\\') c = '/';
  }
  return as_browser.substr(0, 2) == "//" ? "/image-agent" : *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The listener reads the request as UTF-8 with ill-formed bytes replaced.
  const std::string request = text::to_utf8_lossy(fuzz::as_text(data, size));
  const std::string target = auth_request_target(request);
  FUZZ_CHECK(target == reference_target(request));

  const auto query = auth_callback_query(target);
  for (const auto& [name, value] : query) FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));

  const auto callback = query.find("callbackUrl");
  const std::optional<std::string> path =
      callback == query.end() ? std::nullopt : std::optional<std::string>(callback->second);
  FUZZ_CHECK(auth_callback_path(path) == reference_path(path));

  const auto nonce = query.find("nonce");
  const auto ticket = query.find("ticket");
  if (nonce != query.end() && ticket != query.end()) {
    FUZZ_CHECK(nonce_matches(nonce->second, ticket->second) == (nonce->second == ticket->second));
    FUZZ_CHECK(nonce_matches(nonce->second, nonce->second));
  }
  return 0;
}
