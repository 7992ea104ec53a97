#include "net/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace corvalent::net {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int code) { return std::system_category().message(code); }

// Waits until `fd` is readable or `timeout` has passed, restarting after
// signals. Returns 1 when readable, 0 on time-out, -1 (errno set) on failure.
int wait_readable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

SocketFd::SocketFd(SocketFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SocketFd::~SocketFd() { close(); }

void SocketFd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::string> LoopbackConnection::read_once(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  const int ready = wait_readable(fd_.get(), timeout);
  if (ready < 0) return err(system_error_text(errno));
  if (ready == 0) return err(system_error_text(ETIMEDOUT));
  std::string buffer(max_bytes, '\0');
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != EINTR) return err(system_error_text(errno));
  }
}

Status LoopbackConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Status LoopbackConnection::shutdown_send() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return err(system_error_text(errno));
  return {};
}

Result<LoopbackListener> LoopbackListener::bind_any_port() {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return err(system_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return err(system_error_text(errno));
  }
  return LoopbackListener(std::move(fd));
}

Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return err(system_error_text(errno));
  }
  return ntohs(address.sin_port);
}

Result<std::optional<LoopbackConnection>> LoopbackListener::accept_within(std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so a client that went away between poll and
  // accept sends us back to waiting instead of blocking past the deadline.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = wait_readable(fd_.get(), std::max(left, std::chrono::milliseconds(0)));
    if (ready < 0) return err(system_error_text(errno));
    if (ready == 0) return std::optional<LoopbackConnection>();
    const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return std::optional<LoopbackConnection>(LoopbackConnection(SocketFd(connection)));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      return err(system_error_text(errno));
    }
  }
}

}  // namespace corvalent::net
