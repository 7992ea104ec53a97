// Desktop sign-in through the system browser and a one-shot loopback listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/auth_listener.h"
#include "util/result.h"
#include "util/runtime.h"

namespace corvalent {

class AppHandle;

// Source of the last number of every sign-in nonce; starts at 1 and is
// advanced by one fetch-and-add per nonce, so concurrent sign-ins never share
// a value.
extern std::atomic<std::uint64_t> AUTH_NONCE_COUNTER;

// Nanoseconds since the Unix epoch, as the nonce writes them.
__extension__ typedef unsigned __int128 AuthNonceNanos;

// True for https on the service domains (CORVALENT_D1, CORVALENT_D2) or any
// subdomain of them, and for http on "localhost" or "127.0.0.1" at any port,
// with the host as the browser reads it; false for everything else: text
// that is not a URL, and text that the strict URL reading refuses (white
// space or controls, a backslash, user information, a percent-encoded or
// non-ASCII host).
bool is_allowed_auth_origin(std::string_view origin);

// Lower-case hexadecimal of `nanos`, `pid` and `counter`, written one after
// the other without leading zeros or separators.
std::string format_auth_nonce(AuthNonceNanos nanos, std::uint32_t pid, std::uint64_t counter);

// A fresh sign-in nonce from the clock (0 before the epoch), the process id
// and the next value of AUTH_NONCE_COUNTER. Any thread.
std::string make_auth_nonce();

// The command with the listener's waits given; start_desktop_auth is this with
// the default waits and the handle dropped. On success the browser has been
// opened and the handle belongs to the running listener task; on failure no
// listener is left open and the error is the command's message. `app` must
// outlive the task. Call from a task thread: it waits for the browser opener.
Result<runtime::JoinHandle<void>> start_desktop_auth_with(AppHandle& app, const std::string& origin,
                                                          const std::string& provider,
                                                          const std::optional<std::string>& callback_url,
                                                          const AuthListenerWaits& waits);

// Opens the browser on the origin's completion page and starts the listener
// task; answers null once the browser has been opened. Fails with
// "Unsupported auth origin: ", "Failed to bind loopback auth port: " or
// "Failed to open system browser for sign-in: " followed by the origin or the
// cause, or with the system's or URL parser's text alone. Call from a task
// thread; `app` must live for the whole process.
Result<nlohmann::json> start_desktop_auth(AppHandle& app, const std::string& origin, const std::string& provider,
                                          const std::optional<std::string>& callback_url);

}  // namespace corvalent
