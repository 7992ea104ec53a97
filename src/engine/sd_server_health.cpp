#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/engine_process.h"
#include "net/http_client.h"
#include "util/runtime.h"

namespace corvalent {

namespace {
constexpr auto kHealthTimeout = std::chrono::seconds(2);
constexpr auto kReadinessPace = std::chrono::milliseconds(400);
}  // namespace

bool check_sd_server_healthy(std::uint16_t port) {
  net::HttpClientOptions options;
  options.total_timeout = kHealthTimeout;
  auto client = net::HttpClient::create(options);
  if (!client) return false;
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/sdcpp/v1/models/status";
  bool healthy = false;
  // The body is never read: the transfer stops once the head is in.
  client.value()->stream(
      request,
      [&healthy](const net::HttpHead& head) {
        healthy = head.success();
        return false;
      },
      {});
  return healthy;
}

Status wait_for_sd_server(std::uint16_t port, std::uint64_t timeout_seconds) {
  // Far beyond any caller's wait, and small enough that the clock arithmetic cannot overflow.
  constexpr std::uint64_t kLongestWait = 100ULL * 365 * 24 * 3600;
  const auto wait = std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_seconds, kLongestWait)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check_sd_server_healthy(port)) return {};
    runtime::sleep_for(kReadinessPace);
  }
  return err("Timed out waiting for local sd-server to become ready.");
}

}  // namespace corvalent
