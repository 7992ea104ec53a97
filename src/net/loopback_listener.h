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

// How a listener waits for the first whole request line among the
// connections it accepts.
struct RequestLineLimits {
  std::chrono::milliseconds total;           // for a whole line on any connection
  std::chrono::milliseconds per_connection;  // from its accept to its line feed
  std::size_t max_bytes = 8192;              // read of one connection at most
  std::size_t max_open = 16;                 // open at once; the oldest goes first
};

// The connection that sent a whole request line first, and its bytes up to
// and including the first line feed: or its first `max_bytes` bytes when
// there is none among them.
struct RequestLine {
  LoopbackConnection connection;
  std::string bytes;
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

  // Accepts connections and reads them side by side until one of them has
  // sent a whole request line, and hands that one back (blocking again);
  // every other connection is closed on return. A connection that ends, is
  // reset or takes longer than `limits.per_connection` is closed unanswered
  // and the wait goes on. None when `limits.total` passes first; an error
  // when accepting fails.
  Result<std::optional<RequestLine>> first_request_line(const RequestLineLimits& limits);

  // Stops listening; later connection attempts are refused.
  void close() { fd_.close(); }

 private:
  explicit LoopbackListener(SocketFd fd) : fd_(std::move(fd)) {}
  SocketFd fd_;
};

}  // namespace corvalent::net
