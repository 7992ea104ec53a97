// A small model hub for tests and benchmarks, on loopback.
//
// It serves deterministic content of any size without storing it: the file
// is named by the last segment of the request path, its size is the number
// after that name's last '-' (up to the next '.'), and byte i is a function of
// the name and i (content_byte). It answers HEAD and GET with Range, keeps
// connections alive, and injects faults named in a "/fault/<spec>/" segment
// of the path, <spec> being a comma-separated list of:
//   size=N            the file is N bytes long, whatever its name says
//   status=N          answer N to every request of the path
//   error-body=N      answer N to every request, with a short text page as its body
//   get-status=N      answer N to GET only
//   redirect          302 to the same path without the fault segment, under "/moved/"
//   flaky=K           the first K GETs of each distinct range: connection closed before any answer
//   drop=N            each GET body stops after N bytes (the connection is closed)
//   full200           a ranged GET gets 200 and the whole file
//   shift-range=N     a ranged GET gets 206 for the bytes N further on, saying so in Content-Range
//   cut-range=N       a ranged GET gets 206 for the bytes asked for less the last N, saying so in Content-Range
//   stall             a GET gets its head and then nothing, until the client closes the connection
//   stall-head        a HEAD gets no answer at all, until the client closes the connection
//   no-answer         any request gets no answer at all, until the client closes the connection
//   no-length         no Content-Length on HEAD; GET bodies end by closing the connection
//   length=N          HEAD announces Content-Length N
//   accept-ranges=V   HEAD sends "accept-ranges: V" (empty V: the header is left out)
//   rate=B            each connection sends at most B bytes per second
//   delay=MS          wait MS milliseconds before answering
//   body-delay=MS     a GET gets its head, then its body MS milliseconds later
//   fail-range=S      a GET of the 8 MiB chunk that starts at byte S gets 500
// A global per-connection rate can also be set for the whole server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvalent::peers {

// Byte `index` of the file called `name`.
std::uint8_t content_byte(std::string_view name, std::uint64_t index);
// Fills `out[0..length)` with the bytes of `name` from `offset` on.
void fill_content(std::string_view name, std::uint64_t offset, char* out, std::size_t length);
// The size encoded in a file name ("vae-20000000.bin" → 20000000).
std::optional<std::uint64_t> size_from_name(std::string_view name);

struct HubRequest {
  std::string method;
  std::string target;
  std::string range;           // the Range header, empty when absent
  std::uint64_t connection;    // serial number of the connection it came on
  std::uint64_t id = 0;        // serial number of the request
  bool head_sent = false;      // the head of its answer has been sent
};

class ModelHub {
 public:
  struct Options {
    std::uint64_t rate_bytes_per_sec = 0;  // 0: unlimited
  };

  ModelHub() : ModelHub(Options{}) {}
  explicit ModelHub(Options options);
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  // Listens on 127.0.0.1 at a free port and serves on background threads.
  void start();
  // Closes the listener and every open connection, and waits for them.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HubRequest> requests() const;
  std::uint64_t connections_accepted() const { return connections_.load(); }
  void clear_log();
  // The most requests that were open at the same moment since the start or
  // the last clear_log. A request is open from the moment it has been read
  // until the last piece of its answer is about to be sent (so the client
  // cannot have started its next request on the strength of that answer
  // before it is counted as closed), or until its connection ends.
  std::size_t peak_open_requests() const;

 private:
  void accept_loop();
  void serve_connection(int fd, std::uint64_t serial);
  int flaky_count(const std::string& key);
  std::uint64_t log_request(HubRequest request);
  void mark_head_sent(std::uint64_t id);
  void request_opened();
  void request_closed();

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_fds_;          // guarded by mutex_
  std::size_t live_connections_ = 0;  // guarded by mutex_
  std::vector<HubRequest> log_;     // guarded by mutex_
  std::uint64_t next_request_id_ = 0;  // guarded by mutex_
  std::size_t open_requests_ = 0;      // guarded by mutex_
  std::size_t peak_open_requests_ = 0;  // guarded by mutex_
  std::vector<std::pair<std::string, int>> flaky_seen_;  // guarded by mutex_
};

}  // namespace corvalent::peers
