/*
 * Listens on an IPv4 loopback port and hands out either the next connection or the first one that
 * sends a request line. SocketFd owns the descriptors, so early returns and dropped entries close
 * their sockets. first_request_line polls the listener and its unfinished connections together on
 * the calling thread, lets read_ready gather bytes without waiting, and makes the winner blocking
 * before returning it with its bytes. System failures come back as the system's message text,
 * while a listener that runs out of time returns an empty optional.
 */
#include "net/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>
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
    // poll also counts a hang-up or socket error as ready; the caller's next recv or accept
    // reports it.
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

int milliseconds_until(Clock::time_point deadline) {
  // Rounds up so that 0.4 ms left waits 1 ms instead of polling with 0 in a busy loop. The cap of
  // 60000 keeps the value within an int; the caller loops and works out the rest again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

bool accept_may_retry(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED;
}

// One accepted connection still sending its request line.
struct PendingRequest {
  SocketFd fd;
  Clock::time_point deadline;
  std::string bytes;
};

// kWholeLine also covers a request cut off at the size limit, so the bytes may lack a line feed.
enum class ReadProgress { kWaiting, kWholeLine, kGone };

// Reads what `pending` has ready, without waiting. The bytes stop after the
// first line feed, or at `max_bytes` when none comes before; what follows the
// line feed in the same read is dropped (the headers are not examined).
ReadProgress read_ready(PendingRequest& pending, std::size_t max_bytes) {
  for (;;) {
    const std::size_t had = pending.bytes.size();
    // Makes room for recv, then trims to what came: with 10 bytes held and 20 received the size
    // ends at 30. A failed recv adds none.
    pending.bytes.resize(max_bytes);
    const ssize_t got = ::recv(pending.fd.get(), pending.bytes.data() + had, max_bytes - had, 0);
    pending.bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) return ReadProgress::kGone;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadProgress::kWaiting : ReadProgress::kGone;
    }
    if (const auto feed = pending.bytes.find('\n', had); feed != std::string::npos) {
      pending.bytes.resize(feed + 1);
      return ReadProgress::kWholeLine;
    }
    if (pending.bytes.size() >= max_bytes) return ReadProgress::kWholeLine;
  }
}

// write_all treats EAGAIN as a failure, so a connection accepted as non-blocking must be switched
// before it is handed out.
Status make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return err(system_error_text(errno));
  return {};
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
  // Marks the descriptor as given up, so that a second close or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Returns one chunk, which may be less than a full message. An empty string means the peer has
// closed its side (or max_bytes is 0), while a time-out is an error.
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
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
    // EPIPE error instead of a SIGPIPE that could end the process.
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
  // Port 0 lets the system choose a free port, which port() reads back.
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
    // Without SOCK_NONBLOCK the new connection blocks, although the listener itself does not.
    const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return std::optional<LoopbackConnection>(LoopbackConnection(SocketFd(connection)));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      return err(system_error_text(errno));
    }
  }
}

Result<std::optional<RequestLine>> LoopbackListener::first_request_line(const RequestLineLimits& limits) {
  const auto deadline = Clock::now() + limits.total;
  std::vector<PendingRequest> pending;  // oldest first
  std::vector<pollfd> entries;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<RequestLine>();
    std::erase_if(pending, [now](const PendingRequest& p) { return now >= p.deadline; });

    auto wake = deadline;
    // Entry 0 is the listener and entry i + 1 belongs to pending[i], so pending must keep its
    // order and size until the results are read.
    entries.assign(1, pollfd{fd_.get(), POLLIN, 0});
    for (const auto& p : pending) {
      entries.push_back(pollfd{p.fd.get(), POLLIN, 0});
      wake = std::min(wake, p.deadline);
    }
    if (::poll(entries.data(), entries.size(), milliseconds_until(wake)) < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }

    // Connections first: one that became whole wins over any newcomer.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (entries[i + 1].revents == 0) continue;
      const ReadProgress progress = read_ready(pending[i], limits.max_bytes);
      if (progress == ReadProgress::kWholeLine) {
        if (const auto made = make_blocking(pending[i].fd.get()); !made) return err(made.error());
        return std::optional<RequestLine>(
            RequestLine{LoopbackConnection(std::move(pending[i].fd)), std::move(pending[i].bytes)});
      }
      // Only closed here, since erasing now would shift the indexes against entries; the sweep
      // after the loop removes it.
      if (progress == ReadProgress::kGone) pending[i].fd.close();
    }
    std::erase_if(pending, [](const PendingRequest& p) { return p.fd.get() < 0; });

    if (entries[0].revents == 0) continue;
    // Drains the accept queue until nothing is left; newcomers are first read after the next poll.
    for (;;) {
      SocketFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (connection.get() < 0) {
        if (accept_may_retry(errno)) break;
        return err(system_error_text(errno));
      }
      // At the limit the oldest connection is closed to admit the newcomer: with max_open 2 and A,
      // B waiting, the arrival of C leaves B, C. The floor of 1 keeps a limit of 0 from erasing
      // from an empty list.
      if (pending.size() >= std::max<std::size_t>(limits.max_open, 1)) pending.erase(pending.begin());
      pending.push_back(PendingRequest{std::move(connection), Clock::now() + limits.per_connection, {}});
    }
  }
}

}  // namespace corvalent::net
