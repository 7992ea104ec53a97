#include "net/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>

namespace corvalent::net {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Loopback peers (the local engine, the sign-in listener) are never reached
// through a proxy the environment names; the user's own exceptions are kept.
const std::string& no_proxy_list() {
  static const std::string list = [] {
    std::string out = "127.0.0.1,localhost,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        out += ',';
        out += value;
        break;
      }
    }
    return out;
  }();
  return list;
}

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  CURL* handle;
  const HttpClient::HeadCallback* on_head;
  const HttpClient::DataCallback* on_data;
  std::optional<Clock::time_point> head_deadline;
  std::optional<std::chrono::milliseconds> body_timeout;
  std::optional<Clock::time_point> body_deadline;

  HttpHead head;        // of the answer being received
  bool head_done = false;  // the final answer's head has been handed on
  bool aborted = false;
  bool timed_out = false;

  // Hands the head on once; false when the caller asked to stop.
  bool deliver_head() {
    if (head_done) return true;
    head_done = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.final_url = url;
    if (body_timeout) body_deadline = Clock::now() + *body_timeout;
    if (*on_head && !(*on_head)(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();  // a new answer: a redirect or an interim one came before
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->head.headers[lower(line.substr(0, colon))] = std::string(value);
  return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (*t->on_data && !(*t->on_data)(std::string_view(data, length))) {
    t->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if ((!t->head_done && t->head_deadline && now >= *t->head_deadline) ||
      (t->head_done && t->body_deadline && now >= *t->body_deadline)) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

std::optional<std::string> HttpHead::header(std::string_view lower_name) const {
  const auto it = headers.find(std::string(lower_name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  init_library_once();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return err("could not initialise the HTTP library");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(shared)));
}

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() {
  for (void* handle : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(handle));
  curl_share_cleanup(shared_->share);
}

void* HttpClient::check_out() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_handles_.empty()) {
      void* handle = idle_handles_.back();
      idle_handles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  curl_easy_reset(static_cast<CURL*>(handle));  // keeps its live connections
  std::lock_guard lock(pool_mutex_);
  idle_handles_.push_back(handle);
}

HttpOutcome HttpClient::stream(const HttpRequest& request, const HeadCallback& on_head, const DataCallback& on_data) {
  HttpOutcome outcome;
  CURL* handle = static_cast<CURL*>(check_out());
  if (handle == nullptr) {
    outcome.error = "could not start an HTTP transfer";
    return outcome;
  }
  Transfer transfer{handle, &on_head, &on_data, std::nullopt, request.body_timeout, std::nullopt, {}, false, false, false};
  if (request.head_timeout) transfer.head_deadline = Clock::now() + *request.head_timeout;

  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy_list().c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_piece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.max_redirects);
  if (!options_.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.connect_timeout) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  }
  if (options_.total_timeout) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // An answer without a body still has a head.
  if (code == CURLE_OK && !transfer.head_done && status != 0) transfer.deliver_head();

  if (transfer.head_done) outcome.head = transfer.head;
  outcome.aborted = transfer.aborted;
  outcome.timed_out = transfer.timed_out || code == CURLE_OPERATION_TIMEDOUT;
  if (code != CURLE_OK && !transfer.aborted) {
    std::string message = transfer.timed_out ? "operation timed out" : curl_easy_strerror(code);
    if (detail[0] != '\0' && !transfer.timed_out) message += std::string(": ") + detail.data();
    outcome.error = std::move(message);
  }
  curl_slist_free_all(headers);
  give_back(handle);
  return outcome;
}

HttpFetch HttpClient::fetch(const HttpRequest& request) {
  HttpFetch result;
  const DataCallback collect = [&result](std::string_view piece) {
    result.body.append(piece);
    return true;
  };
  static_cast<HttpOutcome&>(result) = stream(request, HeadCallback{}, collect);
  return result;
}

std::string status_text(int status) {
  static const std::map<int, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"}};
  const auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

}  // namespace corvalent::net
