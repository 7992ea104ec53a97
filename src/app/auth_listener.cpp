/*
 * Turns one raw browser request into a verified sign-in or a failure page. run_auth_listener
 * drives the rest: it takes the first whole request line, cuts the target out of it, decodes the
 * query into a map, and compares the returned nonce with the one it was given. The browser is
 * answered first, and only then is the main window sent on with the ticket. The parsing, comparing
 * and page-building helpers depend on their arguments alone and keep no state, so they can be
 * called without a socket or an app.
 */
#include "app/auth_listener.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "net/url.h"
#include "shell/app_handle.h"
#include "util/text.h"

namespace corvalent {
namespace {

// The ticket, nonce and callbackUrl all travel in the request line, so they have to fit in this
// many bytes together.
constexpr std::size_t kRequestBufferBytes = 8192;
constexpr std::size_t kMaxOpenConnections = 16;

// Both pages are fixed text with nothing from the request in them, so they need no HTML escaping.
constexpr std::string_view kSuccessPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Corvalent Desktop</title><style>"
    "body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;background:#0b0d12;color:#f3f4f6;"
    "display:grid;place-items:center;min-height:100vh;margin:0}.card{padding:28px 32px;border-radius:16px;"
    "background:#141821;border:1px solid #262b38;text-align:center;max-width:400px}"
    "h1{font-size:20px;margin:0 0 8px}p{font-size:14px;color:#9ca3af;margin:0}</style></head><body>"
    "<div class='card'><h1>Signed in to Corvalent Desktop</h1>"
    "<p>You can close this tab and return to the Corvalent Desktop app.</p></div></body></html>";

constexpr std::string_view kFailurePage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Sign-in failed</title></head><body>"
    "<h2>Sign-in could not be verified. Please try again from Corvalent Desktop.</h2></body></html>";

// Length of the UTF-8 sequence that `lead` starts; the text is already valid.
std::size_t sequence_length(char lead) {
  // char may be signed, and a lead byte such as 0xE2 would then be negative and pass for ASCII. As
  // an unsigned value it falls through to the 0xE0 test and gives 3.
  const auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  return 2;
}

// Splits `line` on Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  // The results are views into `line`, so its text must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t length = std::min(sequence_length(line[i]), line.size() - i);
    // A character is white space when trimming it leaves nothing. `i > start` drops the empty word
    // between two blanks: in "GET  /x" the second blank is met with start already at 4, so nothing
    // is added.
    if (text::trim_unicode(line.substr(i, length)).empty()) {
      if (i > start) out.push_back(line.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  // The last word has no white space after it to close it.
  if (i > start) out.push_back(line.substr(start, i - start));
  return out;
}

std::string value_or_empty(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto found = query.find(name);
  return found == query.end() ? std::string() : found->second;
}

void send_to_exchange(AppHandle& app, const std::string& origin, const std::string& ticket,
                      const std::string& callback_path) {
  const auto url =
      net::append_query(origin + "/api/auth/desktop/exchange", {{"ticket", ticket}, {"callbackUrl", callback_path}});
  if (!url) return;
  app.navigate_main(*url);
  app.focus_main();
}

}  // namespace

// Applied twice in a sign-in: to the path put into the browser's URL, and again to the one the
// browser brings back, which need not be the same. The cast in is_control keeps the bytes of
// non-ASCII letters, negative where char is signed, from counting as controls.
std::string auth_callback_path(const std::optional<std::string>& path) {
  // A browser reads a backslash as a slash and drops tabs and line breaks, so
  // a backslash second or a control anywhere can make "//host" of the route.
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20; };
  if (path && path->starts_with('/') && !path->starts_with("//") && !path->starts_with("/\\") &&
      std::none_of(path->begin(), path->end(), is_control)) {
    return *path;
  }
  return "/image-agent";
}

std::string auth_request_target(std::string_view request) {
  // Without a line feed, find gives npos and the whole request is taken as the line.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto parts = words(line);
  return parts.size() >= 2 ? std::string(parts[1]) : std::string("/");
}

std::map<std::string, std::string> auth_callback_query(std::string_view target) {
  std::map<std::string, std::string> query;
  const auto url = net::parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return query;
  for (auto& [name, value] : net::form_urldecode(url->query.value_or(""))) query[name] = std::move(value);
  return query;
}

bool nonce_matches(std::string_view given, std::string_view expected) {
  // The length of a nonce is no secret; its bytes are.
  if (given.size() != expected.size()) return false;
  // Differences are gathered with OR and the loop has no early exit, so a mismatch in the first
  // byte costs as much as one in the last. 'a' against 'b' sets 0x03, and later equal bytes cannot
  // clear it. Two empty texts match, so the expected nonce must not be empty.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::string auth_answer(bool verified) {
  const std::string_view body = verified ? kSuccessPage : kFailurePage;
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // Counted from the chosen page in bytes, so an edit to either page needs no change here.
  answer += std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

void run_auth_listener(net::LoopbackListener listener, AppHandle& app, std::string expected_nonce,
                       std::string origin, AuthListenerWaits waits) {
  // A browser opens connections that send nothing and resets others, so the
  // first connection to send a whole request line is the callback.
  auto first = listener.first_request_line(
      {waits.connection, waits.request, kRequestBufferBytes, kMaxOpenConnections});
  // The outer test is a failure to accept, the inner one a wait that ran out; both end the
  // listener without an answer.
  if (!first || !first->has_value()) return;
  net::LoopbackConnection& connection = (*first)->connection;

  // The bytes come raw from the socket, while splitting into words relies on valid UTF-8, so they
  // are converted first.
  const auto query = auth_callback_query(auth_request_target(text::to_utf8_lossy((*first)->bytes)));
  const std::string ticket = value_or_empty(query, "ticket");
  const std::string nonce = value_or_empty(query, "nonce");
  const auto callback = query.find("callbackUrl");
  const std::string callback_path =
      auth_callback_path(callback == query.end() ? std::nullopt : std::optional<std::string>(callback->second));
  const bool verified = !ticket.empty() && nonce_matches(nonce, expected_nonce);

  // The browser gets its page whatever happens next; a failed write changes nothing.
  (void)connection.write_all(auth_answer(verified));
  (void)connection.shutdown_send();

  if (verified) send_to_exchange(app, origin, ticket, callback_path);
}

}  // namespace corvalent
