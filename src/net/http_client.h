// The host's HTTP client, a thin wrapper around libcurl.
//
// One HttpClient serves many requests from many threads at once: it keeps a
// small pool of transfer handles (each with its live connections) that
// requests check out and give back, and shares DNS and TLS session caches
// between them. Every request follows redirects (unless told not to) and
// reports the final URL. Redirects lead to http and https URLs only, and never
// from an https URL to an http one; any other redirect fails the request.
//
// The head of the final answer (not an interim 1xx one, nor a redirect that is
// followed) is handed on as soon as its last line has arrived, before any body
// byte is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvalent::net {

struct HttpClientOptions {
  std::string user_agent;                                  // empty: send none
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  std::optional<std::chrono::milliseconds> total_timeout;    // per request, until the body is read
  bool follow_redirects = true;
  long max_redirects = 10;
  std::string ca_file;  // empty: the system's trusted authorities; else a PEM file of the only ones trusted
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  // From sending until the head has arrived; then from the head until the
  // body is complete. Both are on top of the client's total time-out.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> body_timeout;
  // Asked at least every 100 ms while the transfer runs (connecting, waiting
  // for the head, reading the body), even when no byte moves, though not
  // while the caller's own callbacks run; false stops it at once (the outcome
  // is `aborted`). Empty: always go on. Called on the thread that called
  // stream() or fetch().
  std::function<bool()> keep_going;
};

struct HttpHead {
  int status = 0;
  std::string final_url;
  std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps its last value

  // The header's value when present (`lower_name` in lower case).
  std::optional<std::string> header(std::string_view lower_name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// What became of one request. `head` is set once the final answer's head has
// arrived, whether or not a body followed (before that, any error is a
// transport failure; after it, a read failure).
struct HttpOutcome {
  std::optional<HttpHead> head;
  std::optional<std::string> error;  // the client's description of the failure
  bool aborted = false;              // a callback of the caller stopped the transfer
  bool timed_out = false;
  bool ok() const { return head.has_value() && !error && !aborted; }
};

struct HttpFetch : HttpOutcome {
  std::string body;
};

class HttpClient {
 public:
  // Called once, when the head of the final answer has arrived and before any
  // of its body is read; false stops the transfer there (the outcome is
  // `aborted`, with the head).
  using HeadCallback = std::function<bool(const HttpHead&)>;
  // Called for each piece of the body as it arrives; false stops the transfer.
  using DataCallback = std::function<bool(std::string_view)>;

  // The error is the library's description of why no client could be made.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and streams the answer through the callbacks. Thread-safe.
  HttpOutcome stream(const HttpRequest& request, const HeadCallback& on_head, const DataCallback& on_data);

  // Sends the request and collects the whole body. Thread-safe.
  HttpFetch fetch(const HttpRequest& request);

 private:
  struct Shared;
  struct Handles;  // one transfer handle and the driver that keeps its connections
  explicit HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared);
  Handles* check_out();
  void give_back(Handles* handles);

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
  std::mutex pool_mutex_;
  std::vector<Handles*> idle_handles_;  // guarded by pool_mutex_
};

// "404 Not Found": the status number, a space and its standard reason phrase
// (just the number for a status without one).
std::string status_text(int status);

}  // namespace corvalent::net
