// Loopback peers for the HTTP client's tests that misbehave on purpose, which
// a ready-made HTTP server cannot be told to do: a raw socket server that
// answers every connection with a fixed script (a head, then a stall, a late
// body or a closed connection), and a listener whose accept queue is full, so
// that a connection to it never completes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvalent::net::testing {

// A loopback listening socket on a free port; -1 when none could be made.
inline int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A socket that has begun, without waiting, to connect to the loopback `port`.
inline int start_connecting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

class ScriptedPeer {
 public:
  enum class Then { close, stall };
  struct Script {
    bool answer = true;  // false: read the request and say nothing
    std::string head{};  // sent at once, whole
    std::chrono::milliseconds delay{0};  // before the body
    std::string body{};
    Then then = Then::close;
  };

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }

 private:
  // Waits until `fd` is readable or the peer stops; false when it stops.
  bool wait_readable(int fd) const {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }
  void pause(std::chrono::milliseconds span) const {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void send_all(int fd, const std::string& text) const {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd)) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (script_.answer) {
      send_all(fd, script_.head);
      pause(script_.delay);
      send_all(fd, script_.body);
    }
    if (!script_.answer || script_.then == Then::stall) {
      while (!stop_) pause(std::chrono::milliseconds(50));
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A listener that never accepts and whose accept queue is already full: the
// kernel drops further connection attempts, so a client stays connecting.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = listen_on_loopback(0, port_);
    for (int i = 0; i < 4 && listener_ >= 0; ++i) fillers_.push_back(start_connecting(port_));
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // True when a fresh connection attempt is still unfinished after `wait`.
  bool connecting_hangs(std::chrono::milliseconds wait) const {
    const int fd = start_connecting(port_);
    pollfd entry{fd, POLLOUT, 0};
    const bool hangs = ::poll(&entry, 1, static_cast<int>(wait.count())) == 0;
    ::close(fd);
    return hangs;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace corvalent::net::testing
