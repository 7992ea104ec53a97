// A TCP listener on 127.0.0.1 and the connections it accepts (POSIX sockets).
//
// Each object owns its socket and closes it when destroyed or moved from into
// another owner; objects may be moved between threads but one object is used
// by one thread at a time. Error texts are the system's own (strerror).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace corvalent::net {

// An owned socket descriptor; -1 when empty.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept;
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd();

  int get() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

class LoopbackConnection {
 public:
  explicit LoopbackConnection(SocketFd fd) : fd_(std::move(fd)) {}

  // One read of at most `max_bytes`, waiting at most `timeout` for data. An
  // empty string means the peer closed without sending. Fails on a socket
  // error or when nothing arrived in time.
  Result<std::string> read_once(std::size_t max_bytes, std::chrono::milliseconds timeout);

  // Writes all of `bytes`; never raises SIGPIPE. Fails with the system's text.
  Status write_all(std::string_view bytes);

  // Shuts down the sending side; the peer sees end of stream.
  Status shutdown_send();

 private:
  SocketFd fd_;
};

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 on a port the system chooses.
  static Result<LoopbackListener> bind_any_port();

  // The port the listener got.
  Result<std::uint16_t> port() const;

  // Waits at most `timeout` for one connection: none on time-out, an error
  // when accepting fails.
  Result<std::optional<LoopbackConnection>> accept_within(std::chrono::milliseconds timeout);

  // Stops listening; later connection attempts are refused.
  void close() { fd_.close(); }

 private:
  explicit LoopbackListener(SocketFd fd) : fd_(std::move(fd)) {}
  SocketFd fd_;
};

}  // namespace corvalent::net
