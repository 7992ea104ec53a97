// A loopback HTTP peer for the fuzz targets: it reads each request whole and
// writes the next answer of its script byte for byte (the last one again
// when the script runs out), then closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "net/loopback_listener.h"

namespace corvalent::fuzz {

class ScriptedPeer {
 public:
  ScriptedPeer() {
    auto listener = net::LoopbackListener::bind_any_port();
    FUZZ_CHECK(listener.ok());
    auto port = listener->port();
    FUZZ_CHECK(port.ok());
    port_ = *port;
    thread_ = std::thread([this, l = std::move(listener.value())]() mutable { serve(l); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // The raw answers for the next requests, in order.
  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
  }

  // A whole HTTP/1.1 answer with `status` and `body`.
  static std::string answer(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  void serve(net::LoopbackListener& listener) {
    while (!stop_) {
      auto connection = listener.accept_within(std::chrono::milliseconds(50));
      if (!connection.ok() || !connection->has_value()) continue;
      if (!read_request(**connection)) continue;
      (void)(*connection)->write_all(next_answer());
      (void)(*connection)->shutdown_send();
      // Let the client see the whole answer before the socket goes.
      (void)(*connection)->read_once(1, std::chrono::milliseconds(1000));
    }
  }

  // Reads the head and a body of its Content-Length.
  static bool read_request(net::LoopbackConnection& connection) {
    std::string request;
    while (true) {
      const auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
        if (request.size() >= head_end + 4 + length) return true;
      }
      auto piece = connection.read_once(65536, std::chrono::milliseconds(2000));
      if (!piece.ok() || piece->empty()) return false;
      request += *piece;
    }
  }

  std::string next_answer() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return answer(500, "");
    const std::string& chosen = answers_[std::min(next_, answers_.size() - 1)];
    ++next_;
    return chosen;
  }

  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  std::thread thread_;
};

}  // namespace corvalent::fuzz
