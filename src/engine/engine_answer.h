// Reading the engine's HTTP answers: bounded in size while they stream in,
// bounded in depth before they are parsed, and parsed without a second copy
// of the picture or video they may carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "util/result.h"

namespace corvalent {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
inline constexpr std::size_t kGiB = std::size_t{1} << 30;

// The most an answer may hold: `plain` for one without a result object at its
// top level, `with_result` once its top-level "result" member opens an object.
struct AnswerLimits {
  std::size_t plain;
  std::size_t with_result;
};

// A submission answer is a job id and a few words (under 200 bytes from the
// public server build); a job status still under way adds a progress value.
// 1 MiB is thousands of times that and still costs the host nothing.
inline constexpr AnswerLimits kSubmissionAnswerLimits{kMiB, kMiB};
// A finished status carries the whole picture or video in base64: a PNG at
// 1280x1280 is a few MiB, while a long video at the largest size the video
// command asks for can pass 100 MiB. 1 GiB leaves room for all of them.
inline constexpr AnswerLimits kJobStatusLimits{kMiB, kGiB};

struct EngineAnswer {
  std::optional<net::HttpHead> head;   // none: no answer came (`error` says why)
  std::optional<nlohmann::json> body;  // none with a head: the body could not be read as JSON (`error` says why)
  std::string error;
};

// Sends `request` and reads the answer into one buffer (sized from the
// answer's content length when it has one), then parses it. An answer that
// grows past its limit is cut off there and fails with a message naming the
// limit.
EngineAnswer read_engine_answer(net::HttpClient& client, const net::HttpRequest& request, const AnswerLimits& limits);

// `text` parsed as JSON. Text nested deeper than 512 levels is refused before
// parsing. The longest plain string value (64 KiB or more, printable ASCII
// without escapes, as base64 is) is not copied: the value ends up owning
// `text`'s own buffer, so the parse needs little memory beyond the text.
Result<nlohmann::json> parse_engine_answer(std::string text);

}  // namespace corvalent
