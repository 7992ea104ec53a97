/*
 * Answers HTTP/1.1 requests on a loopback socket with bytes computed from the file name, and
 * misbehaves when the path asks for it, so that clients can be tested. One acceptor thread hands
 * connections to detached threads, one each; such a thread loops over reading a head, logging it,
 * splitting the faults off the path and answering. The log, the open descriptors and the request
 * counts are shared by these threads and the caller under one mutex. stop() has to see the
 * acceptor finished before it shuts the connections down, and has to outwait their threads,
 * because they use the hub object.
 */
#include "hub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

namespace corvalent::peers {
namespace {

using Clock = std::chrono::steady_clock;

// Hashes the name byte by byte, xor before multiply as in FNV-1a. The cast to unsigned char keeps
// bytes above 0x7F from being sign-extended, so the seed does not depend on whether char is
// signed.
std::uint64_t name_seed(std::string_view name) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// The SplitMix64 step: neighbouring inputs give unrelated words, so any 8-byte word of a file can
// be computed from seed plus word number without the words before it.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts plain decimal digits and nothing else. Nineteen digits reach at most
// 9999999999999999999, which is below 2^64, so `v` cannot overflow; a 20-digit text is refused
// even if its value would fit.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

struct Faults {
  std::optional<int> status, get_status, error_body;
  bool redirect = false, full200 = false, no_length = false, stall = false, stall_head = false, no_answer = false;
  int flaky = 0;
  std::optional<std::uint64_t> size, drop, shift, cut, length, rate, delay_ms, body_delay_ms, fail_range;
  std::optional<std::string> accept_ranges;
};

// Splits "/fault/<spec>/rest" into the faults and "/rest"; "/moved/rest" is "/rest".
Faults parse_faults(std::string& path) {
  Faults f;
  // Erasing 6 characters leaves the slash in place, so "/moved/fault/stall/x-1.bin" becomes
  // "/fault/stall/x-1.bin" and its faults are still read below.
  if (path.starts_with("/moved/")) path.erase(0, 6);
  if (!path.starts_with("/fault/")) return f;
  const auto end = path.find('/', 7);
  const std::string spec = path.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  path = end == std::string::npos ? "/" : path.substr(end);
  std::size_t at = 0;
  // `<=` together with `at = comma + 1` ends the loop: the last item sets `comma` to spec.size()
  // and `at` one past it. Empty items give an empty key, which matches nothing, and unknown keys
  // are ignored. When a key is repeated, the later item wins.
  while (at <= spec.size()) {
    const auto comma = std::min(spec.find(',', at), spec.size());
    const std::string item = spec.substr(at, comma - at);
    at = comma + 1;
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    const auto number = to_u64(value);
    if (key == "status" && number) f.status = static_cast<int>(*number);
    if (key == "get-status" && number) f.get_status = static_cast<int>(*number);
    if (key == "error-body" && number) f.error_body = static_cast<int>(*number);
    if (key == "no-answer") f.no_answer = true;
    if (key == "redirect") f.redirect = true;
    if (key == "full200") f.full200 = true;
    if (key == "no-length") f.no_length = true;
    if (key == "stall") f.stall = true;
    if (key == "stall-head") f.stall_head = true;
    // Without the `&& number` test, a value that is not a number leaves the fault unset, and would
    // also clear one set by an earlier item.
    if (key == "cut-range") f.cut = number;
    if (key == "flaky" && number) f.flaky = static_cast<int>(*number);
    if (key == "size") f.size = number;
    if (key == "drop") f.drop = number;
    if (key == "shift-range") f.shift = number;
    if (key == "length") f.length = number;
    if (key == "rate") f.rate = number;
    if (key == "delay") f.delay_ms = number;
    if (key == "body-delay") f.body_delay_ms = number;
    if (key == "fail-range") f.fail_range = number;
    if (key == "accept-ranges") f.accept_ranges = value;
  }
  return f;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return, where SIGPIPE would by default end the whole process.
bool send_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends nothing more and returns once the peer has closed the connection or
// the hub stops (false then), or after `limit` (true).
bool wait_for_close(int fd, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  const auto deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
  char byte;
  for (;;) {
    if (limit && Clock::now() >= deadline) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0 && errno != EINTR) return false;
    // MSG_PEEK leaves bytes of a following request in the socket for read_request. A result of 0
    // is the end of the stream, which the peer's close causes, and so does the shutdown() in
    // stop().
    if (ready > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) return false;
  }
}

// Paces one connection to `rate` bytes per second.
class Pacer {
 public:
  explicit Pacer(std::uint64_t rate) : rate_(rate), start_(Clock::now()) {}
  // Limits a piece to a twentieth of a second's worth, but at least one byte so that slow rates
  // still progress. At 1,000,000 bytes per second a piece is at most 50,000 bytes; a rate of 0
  // means no limit.
  std::size_t allowance(std::size_t want) const {
    if (rate_ == 0) return want;
    return std::min<std::size_t>(want, std::max<std::uint64_t>(rate_ / 20, 1));
  }
  void sent(std::size_t n) {
    if (rate_ == 0) return;
    sent_ += n;
    // The due time comes from the total sent since the start, not from the last piece, so late
    // wake-ups do not add up: at 1,000,000 bytes per second, 150,000 bytes are due 150 ms after
    // the start.
    const auto due = start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(sent_ * 1e9 / static_cast<double>(rate_)));
    std::this_thread::sleep_until(due);
  }

 private:
  std::uint64_t rate_;
  Clock::time_point start_;
  std::uint64_t sent_ = 0;
};

struct Request {
  std::string method, target, version;
  std::map<std::string, std::string> headers;
};

// Reads one request head; none when the peer closed or sent garbage.
std::optional<Request> read_request(int fd, std::string& pending) {
  for (;;) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      Request r;
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      const auto s1 = first.find(' ');
      const auto s2 = first.rfind(' ');
      // The request line needs two different spaces, the first and the last; with one or none
      // there is no target to cut out.
      if (s1 == std::string::npos || s2 == s1) return std::nullopt;
      r.method = first.substr(0, s1);
      r.target = first.substr(s1 + 1, s2 - s1 - 1);
      r.version = first.substr(s2 + 1);
      while (line_end != std::string::npos) {
        const auto next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        line_end = next;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // Header names are case-insensitive in HTTP, so they are stored in lower case and looked
        // up that way. A repeated header keeps its last value.
        r.headers[lower(line.substr(0, colon))] = value;
      }
      return r;
    }
    // Bounds the memory a peer can use by never finishing its head.
    if (pending.size() > 65536) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// "bytes=a-b" / "bytes=a-" against `size`: [first, last], or none when not one plain range.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  const std::string spec = value.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto first = to_u64(spec.substr(0, dash));
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (dash + 1 < spec.size()) {
    const auto given = to_u64(spec.substr(dash + 1));
    if (!given) return std::nullopt;
    last = std::min(*given, last);
  }
  return std::make_pair(*first, last);
}

}  // namespace

// The file is a row of 8-byte words, word w being mix(seed + w), lowest byte first. Index 10 is in
// word 1 at position 2, so that word is shifted right by 16 bits.
std::uint8_t content_byte(std::string_view name, std::uint64_t index) {
  return static_cast<std::uint8_t>(mix(name_seed(name) + index / 8) >> (8 * (index % 8)));
}

// Gives the same bytes as content_byte, but computes whole words where it can. With offset 5 and
// length 20 it writes bytes 5 to 7 singly, words 1 and 2 (bytes 8 to 23) at once, and byte 24
// singly. The first loop must reach a multiple of 8, or the words would land shifted.
void fill_content(std::string_view name, std::uint64_t offset, char* out, std::size_t length) {
  const std::uint64_t seed = name_seed(name);
  std::size_t done = 0;
  while (done < length && (offset + done) % 8 != 0) {
    out[done] = static_cast<char>(content_byte(name, offset + done));
    ++done;
  }
  while (length - done >= 8) {
    const std::uint64_t word = mix(seed + (offset + done) / 8);
    std::memcpy(out + done, &word, 8);  // little-endian: byte k of the word is index 8w+k
    done += 8;
  }
  while (done < length) {
    out[done] = static_cast<char>(content_byte(name, offset + done));
    ++done;
  }
}

// Everything after the first '.' behind the last '-' is dropped, so "model-q4-1000.tar.gz" gives
// 1000. A name without a dash, or without pure digits there, has no size and is answered with 404
// unless a size fault supplies one.
std::optional<std::uint64_t> size_from_name(std::string_view name) {
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(dash + 1);
  digits = digits.substr(0, digits.find('.'));
  return to_u64(digits);
}

ModelHub::ModelHub(Options options) : options_(options) {}

ModelHub::~ModelHub() { stop(); }

void ModelHub::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it was.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, when the socket is listening and port_ is set, so a client can connect as soon
  // as start() returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ModelHub::stop() {
  // The first call does the work and later ones return at once, which lets the destructor follow
  // an explicit stop().
  if (stopping_.exchange(true)) return;
  // Wakes the accept4() that accept_loop is blocked in. The descriptor is closed only after the
  // join, so its number cannot be reused while the loop still holds it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::unique_lock lock(mutex_);
  // With the acceptor gone, open_fds_ can no longer grow, so this reaches each live connection. It
  // shuts them down without closing them; the connection threads close their own descriptors.
  for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  // The wait gives up the mutex, which the connection threads need in order to remove themselves.
  // They are detached, so this count is what keeps the hub alive until they are done.
  idle_.wait(lock, [this] { return live_connections_ == 0; });
}

std::vector<HubRequest> ModelHub::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ModelHub::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  // Restarts from the requests open right now rather than from 0, since those still overlap with
  // whatever comes next. Request ids keep counting, so a request from before the clearing cannot
  // mark a newer entry.
  peak_open_requests_ = open_requests_;
}

std::size_t ModelHub::peak_open_requests() const {
  std::lock_guard lock(mutex_);
  return peak_open_requests_;
}

std::uint64_t ModelHub::log_request(HubRequest request) {
  std::lock_guard lock(mutex_);
  request.id = ++next_request_id_;
  log_.push_back(std::move(request));
  return next_request_id_;
}

void ModelHub::mark_head_sent(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Searches from the newest entry because the request being answered is normally near the end. An
  // entry removed by clear_log is simply not found.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->id == id) {
      it->head_sent = true;
      return;
    }
  }
}

void ModelHub::request_opened() {
  std::lock_guard lock(mutex_);
  peak_open_requests_ = std::max(peak_open_requests_, ++open_requests_);
}

void ModelHub::request_closed() {
  std::lock_guard lock(mutex_);
  --open_requests_;
}

// Counts per path and range over all connections, as a retry usually arrives on a new one. The
// first call for a key returns 1, so with flaky=2 the calls returning 1 and 2 are dropped and the
// third is served. clear_log does not reset these counts.
int ModelHub::flaky_count(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto& [seen, count] : flaky_seen_) {
    if (seen == key) return ++count;
  }
  flaky_seen_.emplace_back(key, 1);
  return 1;
}

void ModelHub::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up before being accepted must not end the hub; other errors
      // do end the loop, including the one caused by the shutdown in stop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::uint64_t serial = ++connections_;
    {
      std::lock_guard lock(mutex_);
      // Registered before the thread exists, so stop() cannot miss a connection whose thread has
      // not yet run.
      open_fds_.insert(fd);
      ++live_connections_;
    }
    std::thread([this, fd, serial] {
      serve_connection(fd, serial);
      std::lock_guard lock(mutex_);
      // Erased and closed under one lock: otherwise stop() could shut down a number the system had
      // already given to another socket.
      open_fds_.erase(fd);
      ::close(fd);
      --live_connections_;
      // Notifying with the lock held keeps stop(), and the destructor behind it, from finishing
      // while idle_ is still in use here.
      idle_.notify_all();
    }).detach();
  }
}

void ModelHub::serve_connection(int fd, std::uint64_t serial) {
  std::string pending;
  Pacer pacer(options_.rate_bytes_per_sec);
  std::vector<char> buffer(256 * 1024);
  // Counts one request as open from its reading until close() or the end of the connection.
  class OpenRequest {
   public:
    explicit OpenRequest(ModelHub& hub) : hub_(hub) {}
    // Covers the early returns below. It runs before serve_connection returns, when the connection
    // is still counted as live and the hub therefore still exists.
    ~OpenRequest() { close(); }
    void open() {
      close();
      hub_.request_opened();
      open_ = true;
    }
    void close() {
      if (open_) hub_.request_closed();
      open_ = false;
    }

   private:
    ModelHub& hub_;
    bool open_ = false;
  } open_request(*this);
  while (!stopping_) {
    open_request.close();
    auto request = read_request(fd, pending);
    if (!request) return;
    open_request.open();
    const std::string range_header = request->headers.count("range") ? request->headers["range"] : "";
    const std::uint64_t request_id = log_request({request->method, request->target, range_header, serial});
    std::string path = request->target.substr(0, request->target.find('?'));
    const std::string original_path = path;
    const Faults faults = parse_faults(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    const bool head_only = request->method == "HEAD";
    if (faults.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(*faults.delay_ms));
    Pacer fault_pacer(faults.rate.value_or(0));
    // The connection's own pacer runs across all its requests, while a rate fault is paced from
    // the start of this one request.
    Pacer& pace = faults.rate ? fault_pacer : pacer;

    // The whole answer in one piece: the request is closed before it is sent.
    const auto answer_with = [&](int status, const std::string& extra, const std::string& body) {
      const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      open_request.close();
      mark_head_sent(request_id);
      return send_all(fd, answer.data(), answer.size());
    };
    const auto answer_empty = [&](int status, const std::string& extra) { return answer_with(status, extra, ""); };
    if (faults.no_answer) {
      wait_for_close(fd);
      return;
    }
    if (faults.error_body) {
      const std::string page = "<html><body><h1>" + std::to_string(*faults.error_body) + " " +
                               reason(*faults.error_body) + "</h1>" + std::string(2048, ' ') + "</body></html>\n";
      if (!answer_with(*faults.error_body, "Content-Type: text/html\r\n", page)) return;
      continue;
    }
    if (faults.redirect) {
      std::string target = original_path;
      const auto spec_end = target.find('/', 7);
      std::string spec = target.substr(7, spec_end - 7);
      // Drop "redirect" from the fault list; keep the other faults for the new place.
      std::string kept;
      std::size_t at = 0;
      while (at <= spec.size()) {
        const auto comma = std::min(spec.find(',', at), spec.size());
        const std::string item = spec.substr(at, comma - at);
        at = comma + 1;
        if (item != "redirect" && !item.empty()) kept += (kept.empty() ? "" : ",") + item;
      }
      // "/fault/redirect,stall/vae-10.bin" goes to "/moved/fault/stall/vae-10.bin", and with
      // redirect alone to "/moved/vae-10.bin". Leaving "redirect" in the list would send the
      // client round in circles.
      target = "/moved" + (kept.empty() ? std::string() : "/fault/" + kept) + target.substr(spec_end);
      if (!answer_empty(302, "Location: " + target + "\r\n")) return;
      continue;
    }
    // `status` applies to any method and comes before `get-status`, which spares HEAD. 0 stands
    // for no forced answer.
    const int forced = faults.status ? *faults.status : (!head_only && faults.get_status ? *faults.get_status : 0);
    if (forced != 0) {
      if (!answer_empty(forced, "")) return;
      continue;
    }
    const auto size = faults.size ? faults.size : size_from_name(name);
    if (!size || (request->method != "GET" && !head_only)) {
      if (!answer_empty(size ? 400 : 404, "")) return;
      continue;
    }
    if (head_only && faults.stall_head) {
      wait_for_close(fd);
      return;
    }
    if (head_only) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      if (!faults.accept_ranges) head += "Accept-Ranges: bytes\r\n";
      else if (!faults.accept_ranges->empty()) head += "Accept-Ranges: " + *faults.accept_ranges + "\r\n";
      if (!faults.no_length) head += "Content-Length: " + std::to_string(faults.length.value_or(*size)) + "\r\n";
      head += "\r\n";
      open_request.close();
      mark_head_sent(request_id);
      if (!send_all(fd, head.data(), head.size())) return;
      continue;
    }
    // Compares the header as text, so only this exact chunk fails. For a 20,000,000-byte file,
    // S=8388608 matches "bytes=8388608-16777215" and S=16777216 matches the shorter last chunk,
    // "bytes=16777216-19999999".
    if (faults.fail_range && range_header == "bytes=" + std::to_string(*faults.fail_range) + "-" +
                                    std::to_string(std::min(*faults.fail_range + 8388607, *size - 1))) {
      if (!answer_empty(500, "")) return;
      continue;
    }
    if (faults.flaky > 0 && flaky_count(original_path + "|" + range_header) <= faults.flaky) return;

    int status = 200;
    std::uint64_t first = 0;
    std::uint64_t last = *size == 0 ? 0 : *size - 1;
    std::uint64_t length = *size;
    std::string extra;
    if (!range_header.empty() && !faults.full200) {
      const auto range = parse_range(range_header, *size);
      // Past this test first <= last < size holds, and the unsigned subtractions below depend on
      // it.
      if (!range || range->first >= *size || range->first > range->second) {
        if (!answer_empty(416, "Content-Range: bytes */" + std::to_string(*size) + "\r\n")) return;
        continue;
      }
      status = 206;
      first = range->first;
      last = range->second;
      if (faults.shift) {
        // Asked for 10-19 of 100 bytes, shift-range=5 gives 15-24; both ends stop at 99.
        first = std::min(first + *faults.shift, *size - 1);
        last = std::min(last + *faults.shift, *size - 1);
      }
      // Asked for 10-19, cut-range=4 gives 10-15, a length of 6. The cut is limited to last -
      // first, so at least one byte remains.
      if (faults.cut) last = last - std::min(*faults.cut, last - first);
      length = last - first + 1;
      extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(*size) + "\r\n";
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                       "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
    if (faults.no_length) head += "Connection: close\r\n";
    else head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    // Content-Length above still announces the full length; a drop shortens just what is sent, so
    // the client sees the body break off.
    const std::uint64_t limit = faults.drop ? std::min(*faults.drop, length) : length;
    if (limit == 0) open_request.close();
    if (!send_all(fd, head.data(), head.size())) return;
    mark_head_sent(request_id);
    if (faults.stall) {
      wait_for_close(fd);
      return;
    }
    if (faults.body_delay_ms && !wait_for_close(fd, std::chrono::milliseconds(*faults.body_delay_ms))) return;
    std::uint64_t sent = 0;
    while (sent < limit) {
      const std::size_t piece = pace.allowance(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - sent)));
      fill_content(name, first + sent, buffer.data(), piece);
      // Closed before the last piece goes out, as a client holding the whole body may send its
      // next request at once and would seem to overlap with this one.
      if (sent + piece == limit) open_request.close();
      if (!send_all(fd, buffer.data(), piece)) return;
      sent += piece;
      pace.sent(piece);
    }
    // Returning closes the connection. Without a Content-Length that is the only mark of the
    // body's end, and after a drop it is what tells the client no more will come.
    if (faults.drop || faults.no_length) return;
  }
}

}  // namespace corvalent::peers
