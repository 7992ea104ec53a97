/*
 * Runs the HTTP client against real loopback servers to fix what callers can rely on: redirects,
 * status handling, time limits, stopping from a callback and use from several threads. TestServer
 * offers routes that echo headers, redirect, stall or send slowly, and the tests choose a
 * behaviour by path and query. An answer with an error status still counts as a success with a
 * head, while a transport failure, a refused redirect or a timeout sets an error. The server also
 * counts visits to /hello, which lets the redirect tests prove that a refused target was never
 * contacted.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "net/url.h"
#include "support/deadline.h"
#include "unit/net/scripted_peer.h"

namespace corvalent::net {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on a free loopback port, serving on its own thread;
// with `tls`, an https server with the build's loopback certificate.
class TestServer {
 public:
  explicit TestServer(bool tls = false)
      : server_(tls ? std::make_unique<httplib::SSLServer>(LOOPBACK_CERT, LOOPBACK_KEY)
                    : std::make_unique<httplib::Server>()),
        scheme_(tls ? "https" : "http") {
    httplib::Server& server = *server_;
    server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++hellos_;
      // The request's own headers are sent back under other names, so a test can see what the
      // client really sent, even after a redirect.
      res.set_header("X-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Range", req.get_header_value("range"));
      res.set_header("Accept-Ranges", "bytes");
      res.set_content("hello world", "text/plain");
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    // A redirect to the URL given as the query's "to", with the query's
    // "status" (302 when none is given).
    server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"), redirect_status(req));
    });
    // "hops" redirects in a row, the last one to /hello.
    server.Get("/chain", [](const httplib::Request& req, httplib::Response& res) {
      const int hops = std::stoi(req.get_param_value("hops"));
      const int status = redirect_status(req);
      // With hops=3 the client is sent to hops=2, then hops=1, then /hello, which makes three
      // redirects. The status travels along in the query so that every hop uses the same one.
      const std::string next = "/chain?hops=" + std::to_string(hops - 1) + "&status=" + std::to_string(status);
      res.set_redirect(hops <= 1 ? "/hello" : next, status);
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    // 4 << 20 is 4,194,304 bytes, far above the 100,000 at which the stream test stops, so a stop
    // in the middle can be told from a finished transfer.
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4 << 20, 'x'), "application/octet-stream");
    });
    server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // One byte every 100 ms would take over a day for the promised length. The connection is
      // never quiet for long, so a limit that watched only for silence would not fire; the body
      // limit has to count total time.
      res.set_content_provider(1000000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(100ms);
                                 return sink.write("x", 1);
                               });
    });
    // Binding comes before the thread starts, so the port is known to url() without waiting for
    // the server loop.
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The constructor returns once the server runs, so that a test's first request does not race
    // the start and stop() finds a running server to end.
    if (!corvalent::testing::wait_until([&] { return server.is_running(); }, 30s)) {
      ADD_FAILURE() << "the test server did not start within 30 s";
    }
  }
  ~TestServer() {
    // Stop must come before join: listen_after_bind returns once the server is stopped, and
    // joining first would block forever.
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hellos() const { return hellos_.load(); }

 private:
  static int redirect_status(const httplib::Request& req) {
    return req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  // Atomic because the handlers add to it on the server's threads while the test reads it on its
  // own.
  std::atomic<int> hellos_{0};
  std::thread thread_;
};

// A loopback port that was free a moment ago and has no listener now.
int free_port_then_closed() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks bind for any free one, getsockname then writes the chosen port into the
  // same struct, and ntohs turns it into host order. The socket never listens, so connecting to
  // the port after the close is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

HttpRequest get(std::string url, std::optional<std::chrono::milliseconds> head_timeout = std::nullopt,
                std::optional<std::chrono::milliseconds> body_timeout = std::nullopt) {
  HttpRequest request;
  request.url = std::move(url);
  request.head_timeout = head_timeout;
  request.body_timeout = body_timeout;
  return request;
}

// A limit passed as nullopt overwrites whatever default HttpClientOptions has, so the result may
// differ from a client made with no options at all.
HttpClientOptions options(std::string agent, std::optional<std::chrono::milliseconds> connect,
                          std::optional<std::chrono::milliseconds> total) {
  HttpClientOptions out;
  out.user_agent = std::move(agent);
  out.connect_timeout = connect;
  out.total_timeout = total;
  return out;
}

std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok());
  return *client;
}

TEST(HttpClient, FetchSendsAgentAndHeadersAndFollowsRedirects) {
  TestServer server;
  auto client = make_client(options("Corvalent-Desktop/0.1", 20s, 120s));
  HttpRequest request;
  request.url = server.url("/moved");
  // Set on the request to /moved but echoed by /hello, so the check below passes only if the
  // header is repeated after the redirect.
  request.headers.emplace_back("range", "bytes=0-4");
  const HttpFetch answer = client->fetch(request);
  ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
  EXPECT_EQ(answer.head->final_url, server.url("/hello"));
  EXPECT_EQ(answer.head->header("x-agent"), "Corvalent-Desktop/0.1");
  EXPECT_EQ(answer.head->header("x-range"), "bytes=0-4");
  EXPECT_EQ(answer.head->header("accept-ranges"), "bytes") << "names are lower case";
  EXPECT_FALSE(answer.head->header("location")) << "headers are those of the final answer";
}

TEST(HttpClient, HeadAndErrorStatuses) {
  TestServer server;
  auto client = make_client();
  HttpRequest head = get(server.url("/hello"));
  head.method = "HEAD";
  const HttpFetch size = client->fetch(head);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.head->status, 200);
  // "hello world" is 11 bytes: a HEAD answer reports the length of the body it leaves out.
  EXPECT_EQ(size.head->header("content-length"), "11");
  EXPECT_TRUE(size.body.empty());

  const HttpFetch missing = client->fetch(get(server.url("/missing")));
  ASSERT_TRUE(missing.ok()) << "an error status is an answer, not a failure";
  EXPECT_EQ(missing.head->status, 404);
  EXPECT_FALSE(missing.head->success());
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  // A code with no known reason phrase gives the bare number, without a trailing space.
  EXPECT_EQ(status_text(299), "299");
}

TEST(HttpClient, LoopbackPeersBypassAProxyFromTheEnvironment) {
  TestServer server;
  // The proxy points at a port where nobody listens, so a request that went through it would fail
  // instead of reaching the server.
  const int closed_port = free_port_then_closed();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  auto client = make_client(options("", 2s, 5s));
  const HttpFetch answer = client->fetch(get(server.url("/hello")));
  ::unsetenv("http_proxy");
  // The variable has to be removed before this check, because a failing ASSERT leaves the function
  // at once and later tests would inherit the proxy.
  ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
  EXPECT_EQ(answer.body, "hello world");
}

TEST(HttpClient, TransportFailureHasNoHead) {
  const int closed_port = free_port_then_closed();
  auto client = make_client(options("", 2s, std::nullopt));
  const HttpFetch answer = client->fetch(get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
  EXPECT_FALSE(answer.ok());
  EXPECT_FALSE(answer.head);
  ASSERT_TRUE(answer.error);
  EXPECT_FALSE(answer.error->empty());

  // An address that cannot be parsed is reported the same way as a failed connection: an error and
  // no head.
  const HttpFetch invalid = client->fetch(get("not a url"));
  EXPECT_FALSE(invalid.head);
  EXPECT_TRUE(invalid.error);
}

TEST(HttpClient, StreamStopsWhenCallbackSaysSo) {
  TestServer server;
  auto client = make_client();
  std::size_t received = 0;
  int heads = 0;
  const HttpOutcome outcome = client->stream(
      get(server.url("/big")),
      [&](const HttpHead& head) {
        ++heads;
        return head.status == 200;
      },
      [&](std::string_view piece) {
        received += piece.size();
        // The piece that reaches 100,000 bytes is still counted before the stop, so the total may
        // end somewhat above that mark; the check below asks merely that it stays under the full
        // size.
        return received < 100000;
      });
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(outcome.head);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_FALSE(outcome.error) << "a stop asked for is not an error";
  EXPECT_LT(received, std::size_t{4 << 20});

  // Refusing at the head counts as an abort too, although the body callback would have accepted
  // everything.
  const HttpOutcome refused = client->stream(get(server.url("/big")), [](const HttpHead&) { return false; },
                                             [](std::string_view) { return true; });
  EXPECT_TRUE(refused.aborted);
}

// Each limit is 1 s; a request that outlives 30 s has ignored its limit.
HttpFetch fetch_within_30s(HttpClient& client, const HttpRequest& request, const std::string& what) {
  return corvalent::testing::ends_within(30s, what, [&] { return client.fetch(request); });
}

TEST(HttpClient, HeadAndBodyTimeouts) {
  TestServer server;
  auto client = make_client();
  // The route sleeps 3 s before it answers, so a 1 s head limit has to run out first.
  const HttpFetch late = fetch_within_30s(*client, get(server.url("/slow-head"), 1s), "a request past its head limit");
  EXPECT_TRUE(late.timed_out);
  EXPECT_FALSE(late.head) << "timed out before the head: a transport failure";
  EXPECT_TRUE(late.error);

  const auto start = std::chrono::steady_clock::now();
  const HttpFetch slow =
      fetch_within_30s(*client, get(server.url("/trickle"), std::nullopt, 1s), "a request past its body limit");
  EXPECT_TRUE(slow.timed_out);
  EXPECT_TRUE(slow.head) << "timed out after the head: a read failure";
  EXPECT_TRUE(slow.error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // Here the limit of 1 s belongs to the client and the request sets none, so the client's total
  // limit must end the slow body by itself.
  auto limited = make_client(options("", std::nullopt, 1s));
  const HttpFetch total = fetch_within_30s(*limited, get(server.url("/trickle")), "a request past the client's limit");
  EXPECT_TRUE(total.timed_out);
  EXPECT_TRUE(total.error);
}

// Every status libcurl follows: a 308 is checked like a 302.
constexpr int kRedirectStatuses[] = {301, 302, 303, 307, 308};

// Redirects lead to http and https only, and never from https back to http,
// at whatever hop and with whatever redirect status; a refused one fails the
// request with a clear message and nothing is asked of the place it pointed to.
TEST(HttpClient, RedirectsStayOnHttpAndNeverLeaveHttps) {
  TestServer plain;
  TestServer secure(true);
  testing::ScriptedPeer ftp({.answer = false});
  ASSERT_TRUE(ftp.listening());
  const std::string ftp_url = "ftp://127.0.0.1" + ftp.url("/x").substr(std::string("http://127.0.0.1").size());
  struct Case {
    const char* name;
    // A function and not a fixed text, because the same case is run with each redirect status and
    // the status is part of the query.
    std::function<std::string(int status)> url;
    const char* refusal;  // part of the error; none: followed
    std::string final_url;
  };
  const auto redirect = [](const TestServer& from, const std::string& to) {
    // The server is captured by reference and must outlive the cases, while the target is copied
    // since it is often a temporary.
    return [&from, to](int status) {
      return from.url("/redirect?" + form_urlencode({{"status", std::to_string(status)}, {"to", to}}));
    };
  };
  const auto twice = [](const TestServer& from, const TestServer& via, const std::string& to) {
    return [&from, &via, to](int status) {
      // The second hop is a whole URL with its own query. Encoding it as the value of "to" keeps
      // its "&" and "?" from being read as part of the first one.
      const std::string hop = via.url("/redirect?" + form_urlencode({{"status", std::to_string(status)}, {"to", to}}));
      return from.url("/redirect?" + form_urlencode({{"status", std::to_string(status)}, {"to", hop}}));
    };
  };
  // "http to https to http" ends on the scheme it began with, so the check must compare each hop
  // with the one before it and not with the first address.
  const std::vector<Case> cases = {
      {"http to http", redirect(plain, plain.url("/hello")), nullptr, plain.url("/hello")},
      {"http to https", redirect(plain, secure.url("/hello")), nullptr, secure.url("/hello")},
      {"https to https", redirect(secure, secure.url("/hello")), nullptr, secure.url("/hello")},
      {"https to http", redirect(secure, plain.url("/hello")), "from https to http", ""},
      {"https to https to http", twice(secure, secure, plain.url("/hello")), "from https to http", ""},
      {"http to https to http", twice(plain, secure, plain.url("/hello")), "from https to http", ""},
      {"http to ftp", redirect(plain, ftp_url), "not http or https", ""},
      {"http to file", redirect(plain, "file:///etc/hostname"), "not http or https", ""},
  };
  HttpClientOptions trusting;
  // The loopback certificate is its own trust anchor here; without it the https cases would fail
  // on verification and never reach the redirect rules.
  trusting.ca_file = LOOPBACK_CERT;
  auto client = make_client(trusting);
  for (const int status : kRedirectStatuses) {
    for (const char* method : {"GET", "HEAD"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(status) + " " + method + " " + c.name);
        // Allowed cases also raise this counter, so it is read afresh before each request and
        // compared with itself after a refusal.
        const int hellos_before = plain.hellos();
        HttpRequest request = get(c.url(status), 3s);
        request.method = method;
        const HttpFetch answer = client->fetch(request);
        if (c.refusal == nullptr) {
          ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
          EXPECT_EQ(answer.head->status, 200);
          EXPECT_EQ(answer.head->final_url, c.final_url);
          continue;
        }
        EXPECT_FALSE(answer.ok());
        EXPECT_FALSE(answer.head) << "a refused redirect is a failed request, not an answer";
        EXPECT_FALSE(answer.timed_out);
        EXPECT_NE(answer.error.value_or("").find(c.refusal), std::string::npos) << answer.error.value_or("no error");
        EXPECT_EQ(plain.hellos(), hellos_before) << "the refused target was asked";
      }
    }
  }
  EXPECT_EQ(ftp.connections(), 0);
}

// A chain of redirects is followed up to the client's limit and fails past it.
TEST(HttpClient, RedirectsAreFollowedWithinTheLimit) {
  TestServer server;
  // Read from the options and not written as a number, so the test follows a change of the
  // default.
  const long default_limit = HttpClientOptions{}.max_redirects;
  HttpClientOptions two;
  two.max_redirects = 2;
  struct LimitedClient {
    std::shared_ptr<HttpClient> client;
    long limit;
  };
  const std::vector<LimitedClient> clients = {{make_client(), default_limit}, {make_client(two), 2}};
  for (const int status : kRedirectStatuses) {
    for (const char* method : {"GET", "HEAD"}) {
      for (const LimitedClient& c : clients) {
        // Tests both sides of the boundary: with a limit of 2, two redirects reach /hello and
        // three fail. In the failing run the third redirect is the one pointing to /hello, so the
        // visit count must not move.
        for (const long hops : {c.limit, c.limit + 1}) {
          SCOPED_TRACE(std::to_string(status) + " " + method + " limit " + std::to_string(c.limit) + ", " +
                       std::to_string(hops) + " redirects");
          const int hellos_before = server.hellos();
          HttpRequest request =
              get(server.url("/chain?hops=" + std::to_string(hops) + "&status=" + std::to_string(status)), 3s);
          request.method = method;
          const HttpFetch answer = c.client->fetch(request);
          if (hops <= c.limit) {
            ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
            EXPECT_EQ(answer.head->status, 200);
            EXPECT_EQ(answer.head->final_url, server.url("/hello"));
            continue;
          }
          EXPECT_FALSE(answer.ok());
          EXPECT_FALSE(answer.head) << "a redirect past the limit is a failed request, not an answer";
          EXPECT_NE(answer.error.value_or("").find("redirect"), std::string::npos) << answer.error.value_or("no error");
          EXPECT_EQ(server.hellos(), hellos_before) << "the end of a chain past the limit was asked";
        }
      }
    }
  }
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  TestServer server;
  auto client = make_client();
  // The threads count good answers and assert nothing themselves; the single check after the joins
  // expects 8 threads times 10 requests, 80, so one failed or mixed-up answer is enough to fail
  // it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const HttpFetch answer = client->fetch(get(server.url("/hello")));
        if (answer.ok() && answer.body == "hello world") ++good;
      }
    });
  }
  // Joining comes before the count is read and before the client and server, which the threads use
  // by reference, go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace corvalent::net
