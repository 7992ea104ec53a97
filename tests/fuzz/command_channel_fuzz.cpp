// The command channel's gate and its answers: every request gets exactly one
// reply, a JSON object holding "ok" or "err"; a call that gets through hands
// its command exactly the body's object, and an answer's text reads back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "context/application_context.h"
#include "fuzz_support.h"
#include "shell/command_channel.h"
#include "util/text.h"

namespace {

using namespace corvalent;
using nlohmann::json;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Commands that answer with the arguments they got.
CommandSet echo_set(std::function<bool(std::string_view)> knows) {
  return {std::move(knows), [](std::string_view, json args, AnswerFn answer) { answer(to_json_text(args)); }};
}

const CommandChannel& channel() {
  static const ApplicationContext context = [] {
    auto built = build_application_context();
    FUZZ_CHECK(built.ok());
    return std::move(built.value());
  }();
  static const CommandChannel channel(
      context.permissions, std::string(kKey),
      echo_set([](std::string_view name) { return name.starts_with("plugin:"); }), echo_set(is_desktop_command),
      echo_set([](std::string_view name) { return name == "bench_big_answer"; }));
  return channel;
}

// Every reply is an object with "ok" or "err" (a string); what a command was
// handed never nests deeper than outside JSON may.
json read_reply(const std::string& reply) {
  FUZZ_CHECK(fuzz::json_text_depth(reply) <= fuzz::kMaxJsonDepth + 1);
  const json value = json::parse(reply, nullptr, false);
  FUZZ_CHECK(!value.is_discarded());
  FUZZ_CHECK(value.is_object() && value.size() == 1);
  FUZZ_CHECK(value.contains("ok") || (value.contains("err") && value.at("err").is_string()));
  return value;
}

// An error text of any bytes reaches the page as a string, unchanged when it is UTF-8.
void check_error_answer(std::string_view message) {
  const json reply = read_reply(answer_body(err(std::string(message))));
  FUZZ_CHECK(reply.contains("err"));
  if (text::is_valid_utf8(message)) FUZZ_CHECK(reply["err"] == message);
}

}  // namespace

// Input: command, origin, window label and key (empty: the channel's own
// key), one per line, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields(fuzz::as_text(data, size), 5);
  ChannelRequest request{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                         std::string(fields[3].empty() ? kKey : fields[3]), std::string(fields[4])};

  std::vector<std::string> replies;
  channel().handle(request, [&](std::string reply) { replies.push_back(std::move(reply)); });
  FUZZ_CHECK(replies.size() == 1);
  const json reply = read_reply(replies.front());
  if (reply.contains("ok")) {
    FUZZ_CHECK(request.key == kKey);
    FUZZ_CHECK(request.body.find('\0') == std::string::npos);  // JSON has no raw NUL byte
    const json expected = request.body.empty() ? json::object() : json::parse(request.body);
    FUZZ_CHECK(reply["ok"] == expected);
  }
  check_error_answer(request.body);
  return 0;
}
