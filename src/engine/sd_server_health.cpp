#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine_process.h"
#include "models/engine_state.h"
#include "net/http_client.h"
#include "util/runtime.h"

namespace corvalent {

namespace {
using Clock = std::chrono::steady_clock;

constexpr auto kHealthTimeout = std::chrono::seconds(2);
constexpr auto kReadinessPace = std::chrono::milliseconds(400);
constexpr int kNotFound = 404;

// The status of the head of GET `path`, or none when no head arrived before
// `deadline`. The transfer stops once the head is in: the body is never read.
std::optional<int> head_status(std::uint16_t port, const char* path, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return std::nullopt;
  net::HttpClientOptions options;
  options.total_timeout = left;
  auto client = net::HttpClient::create(options);
  if (!client) return std::nullopt;
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::optional<int> status;
  client.value()->stream(
      request,
      [&status](const net::HttpHead& head) {
        status = head.status;
        return false;
      },
      {});
  return status;
}

bool success(std::optional<int> status) { return status && *status >= 200 && *status <= 299; }

Status wait_until_ready(std::uint16_t port, std::uint64_t timeout_seconds,
                        const std::function<std::optional<std::string>()>& ended) {
  // Far beyond any caller's wait, and small enough that the clock arithmetic cannot overflow.
  constexpr std::uint64_t kLongestWait = 100ULL * 365 * 24 * 3600;
  const auto wait = std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_seconds, kLongestWait)));
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    if (check_sd_server_healthy(port)) return {};
    if (ended) {
      if (auto message = ended()) return err(*message);
    }
    runtime::sleep_for(kReadinessPace);
  }
  return err("Timed out waiting for local sd-server to become ready.");
}

}  // namespace

bool check_sd_server_healthy(std::uint16_t port) {
  const auto deadline = Clock::now() + kHealthTimeout;
  const std::optional<int> status = head_status(port, "/sdcpp/v1/models/status", deadline);
  if (status == kNotFound) {
    // The public server build loads its models before it listens: once it
    // answers at all it is ready, and its capabilities route says so.
    return success(head_status(port, "/sdcpp/v1/capabilities", deadline));
  }
  return success(status);
}

Status wait_for_sd_server(std::uint16_t port, std::uint64_t timeout_seconds) {
  return wait_until_ready(port, timeout_seconds, {});
}

Status wait_for_sd_server(EngineState& state, std::uint64_t timeout_seconds) {
  return wait_until_ready(state.engine_port, timeout_seconds,
                          [&state] { return note_engine_exit(state, kExitedBeforeReadyMessage); });
}

}  // namespace corvalent
