#include "net/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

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

// How often a running transfer looks at the caller's keep_going and at its
// own deadlines, even when no byte moves.
constexpr auto kPollStep = std::chrono::milliseconds(50);

// "HTTP/1.1 206 Partial Content" → 206; 0 when the line is not a status line.
int status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// The lower-case scheme of `location` read against `base`; none when it
// cannot be read as a URL.
std::optional<std::string> redirect_scheme(const char* base, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  std::optional<std::string> scheme;
  char* part = nullptr;
  if (curl_url_set(url, CURLUPART_URL, base, kFlags) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), kFlags) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = lower(part);
  }
  curl_free(part);
  curl_url_cleanup(url);
  return scheme;
}

// Why the redirect from `from` (the URL just asked) to `location` may not be
// followed; none when it may.
std::optional<std::string> redirect_refusal(const char* from, const std::string& location) {
  const std::string from_scheme = lower(std::string_view(from).substr(0, std::string_view(from).find(':')));
  const auto to_scheme = redirect_scheme(from, location);
  if (!to_scheme) return "refused a redirect to a location that is not a URL (" + location + ")";
  if (*to_scheme != "http" && *to_scheme != "https") {
    return "refused a redirect to a URL that is not http or https (" + location + ")";
  }
  if (from_scheme == "https" && *to_scheme == "http") {
    return "refused a redirect from https to http (" + location + ")";
  }
  return std::nullopt;
}

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpClientOptions* options = nullptr;
  const HttpClient::HeadCallback* on_head = nullptr;
  const HttpClient::DataCallback* on_data = nullptr;
  std::optional<Clock::time_point> head_deadline;
  std::optional<std::chrono::milliseconds> body_timeout;
  std::optional<Clock::time_point> body_deadline;

  HttpHead head;            // of the answer being received
  int status = 0;           // of the answer being received, from its status line
  bool head_done = false;   // the final answer's head has been handed on
  bool aborted = false;
  bool timed_out = false;
  std::optional<std::string> refusal;  // a redirect that may not be followed

  // Hands the head on once; false when the caller asked to stop.
  bool deliver_head() {
    if (head_done) return true;
    head_done = true;
    long code = status;
    if (code == 0) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.final_url = url;
    if (body_timeout) body_deadline = Clock::now() + *body_timeout;
    if (*on_head && !(*on_head)(head)) {
      aborted = true;
      return false;
    }
    return true;
  }

  // libcurl follows a 3xx answer that names a location while redirects are on
  // and the limit is not reached (past it, the transfer fails).
  bool will_be_followed() const {
    if (!options->follow_redirects || status < 300 || status > 399) return false;
    const auto location = head.header("location");
    return location && !location->empty();
  }

  // The blank line that ends a head; false stops the transfer.
  bool end_of_head() {
    if (head_done) return true;  // the end of trailers after the body
    if (status >= 100 && status <= 199) return true;  // an interim answer; the real one follows
    if (will_be_followed()) {
      char* from = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &from);
      refusal = redirect_refusal(from != nullptr ? from : "", *head.header("location"));
      return !refusal;
    }
    return deliver_head();
  }

  bool past_deadline(Clock::time_point now) const {
    const auto& deadline = head_done ? body_deadline : head_deadline;
    return deadline && now >= *deadline;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") return t->end_of_head() ? length : 0;
  if (t->head_done) return length;  // a trailer: the head has been handed on already
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();  // a new answer: a redirect or an interim one came before
    t->status = status_of(line);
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
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;  // an answer whose head had no end line
  if (*t->on_data && !(*t->on_data)(std::string_view(data, length))) {
    t->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// The result of the one transfer on `multi`, once it has finished.
std::optional<CURLcode> finished(CURLM* multi) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return std::nullopt;
}

}  // namespace

// The multi handle owns the connection cache, so the pair stays together.
struct HttpClient::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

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
  for (Handles* handles : idle_handles_) {
    curl_easy_cleanup(handles->easy);
    curl_multi_cleanup(handles->multi);  // closes its live connections
    delete handles;
  }
  curl_share_cleanup(shared_->share);
}

HttpClient::Handles* HttpClient::check_out() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_handles_.empty()) {
      Handles* handles = idle_handles_.back();
      idle_handles_.pop_back();
      return handles;
    }
  }
  auto handles = std::make_unique<Handles>();
  handles->multi = curl_multi_init();
  handles->easy = curl_easy_init();
  if (handles->multi == nullptr || handles->easy == nullptr) {
    if (handles->easy != nullptr) curl_easy_cleanup(handles->easy);
    if (handles->multi != nullptr) curl_multi_cleanup(handles->multi);
    return nullptr;
  }
  return handles.release();
}

void HttpClient::give_back(Handles* handles) {
  curl_easy_reset(handles->easy);  // the multi handle keeps the live connections
  std::lock_guard lock(pool_mutex_);
  idle_handles_.push_back(handles);
}

HttpOutcome HttpClient::stream(const HttpRequest& request, const HeadCallback& on_head, const DataCallback& on_data) {
  HttpOutcome outcome;
  Handles* handles = check_out();
  if (handles == nullptr) {
    outcome.error = "could not start an HTTP transfer";
    return outcome;
  }
  CURL* handle = handles->easy;
  Transfer transfer;
  transfer.handle = handle;
  transfer.options = &options_;
  transfer.on_head = &on_head;
  transfer.on_data = &on_data;
  transfer.body_timeout = request.body_timeout;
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
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy tunnel's answer is no head of ours
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_piece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.max_redirects);
  // The header callback refuses other redirects with a clear message first; this is the library's own guard.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!options_.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file.c_str());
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

  // Driven step by step, so that the caller's keep_going and the head and
  // body limits are looked at even while the connection is silent.
  std::optional<CURLcode> code;
  std::optional<std::string> driver_error;
  curl_multi_add_handle(handles->multi, handle);
  for (;;) {
    if (request.keep_going && !request.keep_going()) {
      transfer.aborted = true;
      break;
    }
    int running = 0;
    if (const CURLMcode step = curl_multi_perform(handles->multi, &running); step != CURLM_OK) {
      driver_error = curl_multi_strerror(step);
      break;
    }
    if ((code = finished(handles->multi))) break;
    if (transfer.past_deadline(Clock::now())) {
      transfer.timed_out = true;
      break;
    }
    curl_multi_poll(handles->multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
  }
  curl_multi_remove_handle(handles->multi, handle);  // an unfinished transfer's connection is closed

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // An answer whose head had no end line (an old-style answer) still has a head.
  if (code == CURLE_OK && !transfer.head_done && status != 0) transfer.deliver_head();

  if (transfer.head_done) outcome.head = transfer.head;
  outcome.aborted = transfer.aborted;
  outcome.timed_out = transfer.timed_out || code == CURLE_OPERATION_TIMEDOUT;
  if (transfer.refusal) {
    outcome.error = transfer.refusal;
  } else if (transfer.timed_out) {
    outcome.error = "operation timed out";
  } else if (driver_error) {
    outcome.error = std::move(driver_error);
  } else if (code && *code != CURLE_OK && !transfer.aborted) {
    std::string message = curl_easy_strerror(*code);
    if (detail[0] != '\0') message += std::string(": ") + detail.data();
    outcome.error = std::move(message);
  }
  curl_slist_free_all(headers);
  give_back(handles);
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
