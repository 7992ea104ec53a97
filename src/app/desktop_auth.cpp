/*
 * Starts a browser sign-in and leaves a background task waiting for its callback. The order of
 * steps matters: the origin is checked before anything is opened, the port is bound before the URL
 * that names it is built, and the browser is opened while the listener is already held. The same
 * nonce goes into the URL and into the task, which is how the callback is tied to this attempt.
 * The only state shared between sign-ins is the nonce counter.
 */
#include "app/desktop_auth.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "net/loopback_listener.h"
#include "net/url.h"
#include "shell/app_handle.h"

namespace corvalent {

std::atomic<std::uint64_t> AUTH_NONCE_COUNTER{1};

namespace {

constexpr std::string_view kServiceDomains[] = {CORVALENT_D1, CORVALENT_D2};

bool is_service_host(std::string_view host) {
  for (const std::string_view domain : kServiceDomains) {
    if (host == domain) return true;
    // The character before the domain must be a dot. With the domain "example.com" (11
    // characters), "app.example.com" has one at 15 - 11 - 1 = 3 and matches, while
    // "notexample.com" has 't' at index 2 and does not. The size test keeps that index from
    // wrapping.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Digits come out lowest first and are then written in reverse: 0x1a3 is stored as "3a1" and
// appended as "1a3". The do loop makes zero give "0". The 32 places hold 128 bits at 4 bits a
// digit. Number must be unsigned, since shifting a negative value right would never reach zero.
template <class Number>
void append_hex(std::string& out, Number value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char reversed[32];
  std::size_t count = 0;
  do {
    reversed[count++] = kDigits[static_cast<unsigned>(value & 0xF)];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out += reversed[--count];
}

AuthNonceNanos nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos > 0 ? static_cast<AuthNonceNanos>(nanos) : 0;
}

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

bool is_allowed_auth_origin(std::string_view origin) {
  // Read strictly: the browser is sent to this host with the listener's port
  // and nonce, so a text that could name another host is refused.
  const auto url = net::parse_url(origin, net::UrlReading::kStrict);
  if (!url) return false;
  if (url->scheme == "https") return is_service_host(url->host);
  // The host is compared whole, so "app.localhost" is refused.
  if (url->scheme == "http") return url->host == "localhost" || url->host == "127.0.0.1";
  return false;
}

// For example, nanos 255, pid 16 and counter 1 give "ff", "10" and "1", so "ff101".
std::string format_auth_nonce(AuthNonceNanos nanos, std::uint32_t pid, std::uint64_t counter) {
  std::string nonce;
  append_hex(nonce, nanos);
  append_hex(nonce, pid);
  append_hex(nonce, counter);
  return nonce;
}

std::string make_auth_nonce() {
  // fetch_add returns the value before the addition, so the first nonce uses 1. The counter
  // separates nonces made in the same clock tick, and the process id those of two running
  // processes.
  const std::uint64_t counter = AUTH_NONCE_COUNTER.fetch_add(1);
  return format_auth_nonce(nanos_since_epoch(), static_cast<std::uint32_t>(::getpid()), counter);
}

Result<runtime::JoinHandle<void>> start_desktop_auth_with(AppHandle& app, const std::string& origin,
                                                          const std::string& provider,
                                                          const std::optional<std::string>& callback_url,
                                                          const AuthListenerWaits& waits) {
  if (!is_allowed_auth_origin(origin)) return err("Unsupported auth origin: " + origin);

  auto listener = net::LoopbackListener::bind_any_port();
  if (!listener) return err("Failed to bind loopback auth port: " + listener.error());
  // The system chose the port, so it has to be read back from the bound listener.
  const auto port = listener->port();
  if (!port) return err(port.error());

  std::string nonce = make_auth_nonce();
  const std::string callback_path = auth_callback_path(callback_url);
  std::string trimmed_origin = without_trailing_slashes(origin);

  const auto complete_url = net::append_query(trimmed_origin + "/api/auth/desktop/complete",
                                              {{"port", std::to_string(*port)},
                                               {"nonce", nonce},
                                               {"provider", provider},
                                               {"callbackUrl", callback_path}});
  if (!complete_url) return err(complete_url.error());

  // open_url gives a value only on failure. Returning here destroys the local listener, so no port
  // stays open for a browser that never started.
  if (const auto failure = app.open_url(*complete_url)) {
    return err("Failed to open system browser for sign-in: " + *failure);
  }

  // The task owns the listener and its texts but holds `app` by reference. The lambda is mutable
  // because its body moves the captures on.
  return runtime::spawn([listener = std::move(*listener), &app, nonce = std::move(nonce),
                         trimmed_origin = std::move(trimmed_origin), waits]() mutable {
    run_auth_listener(std::move(listener), app, std::move(nonce), std::move(trimmed_origin), waits);
  });
}

Result<nlohmann::json> start_desktop_auth(AppHandle& app, const std::string& origin, const std::string& provider,
                                          const std::optional<std::string>& callback_url) {
  auto task = start_desktop_auth_with(app, origin, provider, callback_url, AuthListenerWaits{});
  if (!task) return err(task.error());
  return nlohmann::json(nullptr);  // dropping the handle leaves the listener running on its own
}

}  // namespace corvalent
