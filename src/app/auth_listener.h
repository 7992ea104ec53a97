// The one-shot sign-in listener: answers the browser's callback on the
// loopback port and, when it is verified, sends the "main" window to the
// service's ticket-exchange page.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/loopback_listener.h"

namespace corvalent {

class AppHandle;

// How long the listener waits: for a whole request line on any connection,
// then for each connection from its accept to the end of its request line.
// The command uses these values; tests give shorter ones.
struct AuthListenerWaits {
  std::chrono::milliseconds connection = std::chrono::seconds(300);
  std::chrono::milliseconds request = std::chrono::seconds(5);
};

// The route the user returns to: `path` when it is not empty, begins with "/"
// but not with "//" or "/" and a backslash, and holds no control character
// (below U+0020); anything else (none included) gives "/image-agent".
std::string auth_callback_path(const std::optional<std::string>& path);

// Answers the first connection on `listener` that sends a whole request line
// (its first line feed within 8192 bytes, or 8192 bytes without one), then
// closes the listener and every other connection. Up to 16 connections are
// read side by side, the oldest closed to admit a newer; one that ends, is
// reset or sends no whole line within `waits.request` is closed unanswered
// and the listener goes on. After `waits.connection` without a request line
// (or when accepting fails) it ends with nothing reported. The answer is the
// success page when the request's target carries a non-empty "ticket" and
// `expected_nonce` as "nonce", else the failure page; on success the "main"
// window is navigated and focused through `app`. `origin` has no trailing
// "/". Blocks the calling thread to the end; run it on a task. `app` must
// outlive the call.
void run_auth_listener(net::LoopbackListener listener, AppHandle& app, std::string expected_nonce,
                       std::string origin, AuthListenerWaits waits);

// The request target of a raw HTTP request: the second white-space separated
// word of its first line, "/" when there is none. `request` is UTF-8.
std::string auth_request_target(std::string_view request);

// The query of `target` (read as a path on http://127.0.0.1) as a map where a
// repeated name keeps its last value; empty when the target does not parse.
std::map<std::string, std::string> auth_callback_query(std::string_view target);

// Byte-for-byte equality whose time does not depend on where the texts differ.
bool nonce_matches(std::string_view given, std::string_view expected);

// The whole HTTP answer to the browser: the success page when `verified`,
// else the failure page.
std::string auth_answer(bool verified);

}  // namespace corvalent
