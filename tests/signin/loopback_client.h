// The browser's side of the sign-in callback: a plain TCP client on loopback,
// and readers for the URL the host opened.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace corvalent::testing {

inline constexpr auto kPeerTimeout = std::chrono::seconds(30);

class LoopbackClient {
 public:
  // Connects to `host`:`port` (an IPv4 address); connected() tells whether
  // it worked.
  explicit LoopbackClient(std::uint16_t port, const char* host = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error_ = errno;
      close();
    }
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  ~LoopbackClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  int connect_error() const { return error_; }

  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // True once everything sent has been taken in by the other end's socket
  // (nothing left in our send queue), within `timeout`.
  bool wait_until_delivered(std::chrono::milliseconds timeout = kPeerTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int unsent = 1; std::chrono::steady_clock::now() < deadline;) {
      if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0) return false;
      if (unsent == 0) return true;
      pollfd entry{fd_, POLLOUT, 0};
      ::poll(&entry, 1, 10);
    }
    return false;
  }

  // Waits at most `timeout` for the host to send something or end the
  // stream; true when it did.
  bool wait_for_answer(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Closes with a reset (SO_LINGER of 0), as a browser aborting a connection.
  void reset() {
    const linger abort_at_once{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    close();
  }

  // Everything the host sends until it ends the stream; none when the stream
  // is still open after `timeout`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = kPeerTimeout) {
    if (fd_ < 0) return std::nullopt;
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return out;  // end of stream, or reset: what came is all
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int error_ = 0;
};

// The value of `name` in the query of `url`, none when absent.
inline std::optional<std::string> query_value(const std::string& url, const std::string& name) {
  const auto parsed = net::parse_url(url);
  if (!parsed || !parsed->query) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [key, value] : net::form_urldecode(*parsed->query)) {
    if (key == name) found = value;
  }
  return found;
}

inline std::uint16_t port_in(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(query_value(url, "port").value_or("0")));
}

}  // namespace corvalent::testing
