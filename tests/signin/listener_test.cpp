// The sign-in listener against a real client on loopback: the browser's side
// is played by a TCP socket that connects to the port the host opened.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_auth.h"
#include "signin/loopback_client.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

using testing::LoopbackClient;
using testing::query_value;
using testing::RecordingApp;

// Starts real sign-ins, plays the browser against the port each one opens, and checks both the
// bytes that come back and what the recording app saw. SignIn starts the sign-in, reads port and
// nonce from the first URL the app was asked to open, and holds the handle of the listener task.
// The answer can reach the client before that task has ended, so a test that expects a navigation
// joins the task with finish() first. The time-out tests shorten one of the two waits and leave
// the other long, so that a close can be put down to a single cause.
const std::string kOrigin = std::string("https://app.") + CORVALENT_D2;

// Compared byte for byte with what the socket delivers. The success test also looks for the
// literal length 602, so an edit to this text has to change that number too, just as the failure
// page goes with 185.
const std::string kSuccessPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Corvalent Desktop</title><style>body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;background:#0b0d12;color:#f3f4f6;display:grid;place-items:center;min-height:100vh;margin:0}.card{padding:28px 32px;border-radius:16px;background:#141821;border:1px solid #262b38;text-align:center;max-width:400px}h1{font-size:20px;margin:0 0 8px}p{font-size:14px;color:#9ca3af;margin:0}</style></head><body><div class='card'><h1>Signed in to Corvalent Desktop</h1><p>You can close this tab and return to the Corvalent Desktop app.</p></div></body></html>";
const std::string kFailurePage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Sign-in failed</title></head><body><h2>Sign-in could not be verified. Please try again from Corvalent Desktop.</h2></body></html>";

std::string answer_with(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One sign-in started through the command, with its listener task joinable.
class SignIn {
 public:
  // The first wait limits the listener as a whole, the second limits how long one connection may
  // take to send its request. Both defaults are well above kCloseLimit, so a connection that
  // closes within 10 s was not closed by a time-out. The origin ends in a slash here while the
  // expected exchange URL has just one before "api", so the tests also cover joining the two.
  explicit SignIn(AuthListenerWaits waits = {std::chrono::seconds(60), std::chrono::seconds(30)},
                  const std::string& origin = kOrigin + "/") {
    auto started = start_desktop_auth_with(app, origin, "google", std::nullopt, waits);
    // Throwing makes the test fail here. The destructor does not run for a half-built object, and
    // at this point there is no task to join.
    if (!started) throw std::runtime_error(started.error());
    task_.emplace(std::move(started).value());
    const std::string url = app.opened_urls().at(0);
    port = testing::port_in(url);
    nonce = query_value(url, "nonce").value_or("");
  }
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;
  // Joins the task when a test returned early, for example through an ASSERT, before its own
  // finish(). This happens in the destructor body, so the task has ended before app and the other
  // members are destroyed.
  ~SignIn() {
    if (task_) {
      // A complete request line without ticket or nonce counts as an unverified callback, which is
      // answered and ends the listener at once instead of after its 60 s.
      LoopbackClient(port).send_all("GET / HTTP/1.1\r\n");  // ends a listener a failed test left waiting
      finish();
    }
  }

  // Waits for the listener task to end.
  void finish() {
    // Call this at most once, because task_ must hold a handle. It is emptied before the join, so
    // the destructor sees that nothing is left to wait for.
    auto task = std::move(*task_);
    task_.reset();
    const auto joined = task.join();
    EXPECT_TRUE(joined.ok()) << joined.error();
  }

  // Sends `request` as the browser would and returns the whole answer.
  std::string call_back(const std::string& request) {
    LoopbackClient client(port);
    EXPECT_TRUE(client.connected()) << "the listener is gone: " << std::strerror(client.connect_error());
    client.send_all(request);
    // Reading ends only when the host closes the stream, so this also checks the promise of
    // "Connection: close". After 30 s with the stream still open the result is none, which becomes
    // an empty string below and fails the caller's comparison.
    auto answer = client.read_to_end();
    EXPECT_TRUE(answer.has_value()) << "the listener kept the connection open";
    return answer.value_or("");
  }

  RecordingApp app;
  std::uint16_t port = 0;
  std::string nonce;

 private:
  std::optional<runtime::JoinHandle<void>> task_;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Whether 127.0.0.2 reaches a socket of ours listening on every interface:
// only then does a refusal there show the listener's own address.
bool reachable_through_other_loopback_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname then reports which. No
  // accept is needed: the kernel completes the connection from the listen backlog.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  const bool listening = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(fd, 1) == 0 &&
                         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const bool reached = listening && LoopbackClient(ntohs(address.sin_port), "127.0.0.2").connected();
  if (fd >= 0) ::close(fd);
  return reached;
}

TEST(AuthListener, VerifiedCallbackGetsTheSuccessPageAndSendsTheWindowToTheExchange) {
  // The nonce is checked but not passed on. The ticket is decoded and encoded again: "a+b%26c" is
  // "a b&c" in between. With two nonces the last decides, so "wrong" followed by the right one
  // passes. The callback paths that decode to "//evil.com", or to a slash followed by a backslash,
  // tab or line feed, fall back to /image-agent.
  const struct {
    std::string query;  // "{n}" stands for the right nonce
    std::string exchange_query;
    std::string method = "GET";
  } cases[] = {
      {"ticket=abc&nonce={n}", "ticket=abc&callbackUrl=%2Fimage-agent"},
      {"nonce={n}&ticket=a+b%26c&callbackUrl=%2Fgallery%3Fx%3D1", "ticket=a+b%26c&callbackUrl=%2Fgallery%3Fx%3D1", "POST"},
      {"nonce=wrong&ticket=t&nonce={n}", "ticket=t&callbackUrl=%2Fimage-agent"},
      {"ticket=t&nonce={n}&callbackUrl=%2F%2Fevil.com", "ticket=t&callbackUrl=%2Fimage-agent"},
      {"ticket=t&nonce={n}&callbackUrl=%2F%5Cevil.example%2Fx", "ticket=t&callbackUrl=%2Fimage-agent"},
      {"ticket=t&nonce={n}&callbackUrl=%2F%09%2Fevil.example%2Fx", "ticket=t&callbackUrl=%2Fimage-agent"},
      {"ticket=t&nonce={n}&callbackUrl=%2F%0A%2Fevil.example%2Fx", "ticket=t&callbackUrl=%2Fimage-agent"},
  };
  for (const auto& c : cases) {
    SignIn sign_in;
    std::string query = c.query;
    query.replace(query.find("{n}"), 3, sign_in.nonce);
    const std::string answer =
        sign_in.call_back(c.method + " /any/path?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer, answer_with(kSuccessPage)) << c.query;
    // answer_with() takes the length from the same constant as the body, so this literal is what
    // notices an accidental change of the page.
    EXPECT_NE(answer.find("\r\nContent-Length: 602\r\n"), std::string::npos);
    sign_in.finish();
    // Comparing the whole list also proves that the window was sent off exactly once.
    const std::vector<std::string> expected = {kOrigin + "/api/auth/desktop/exchange?" + c.exchange_query};
    EXPECT_EQ(sign_in.app.navigations(), expected) << c.query;
    EXPECT_EQ(sign_in.app.focus_count(), 1);
  }
}

TEST(AuthListener, UnverifiedCallbackGetsTheFailurePageAndLeavesTheWindow) {
  const std::string cases[] = {
      get("/?ticket=abc&nonce=0"),
      get("/?ticket=&nonce={n}"),
      get("/?nonce={n}"),
      get("/?ticket=abc"),
      get("/?ticket=abc&nonce={n}&nonce=0"),
      get("/?ticket=abc&nonce={n}x"),
      get("/?ticket=abc&nonce={n}" + std::string(1, '\0') + "&nonce=wrong"),  // the last value counts, NUL or not
      "GET\r\n\r\n",
  };
  for (const auto& request_template : cases) {
    SignIn sign_in;
    std::string request = request_template;
    // Some templates have no placeholder, and replace() with npos would throw.
    if (const auto at = request.find("{n}"); at != std::string::npos) request.replace(at, 3, sign_in.nonce);
    const std::string answer = sign_in.call_back(request);
    EXPECT_EQ(answer, answer_with(kFailurePage)) << request;
    EXPECT_NE(answer.find("\r\nContent-Length: 185\r\n"), std::string::npos);
    sign_in.finish();
    EXPECT_TRUE(sign_in.app.navigations().empty()) << request;
    EXPECT_EQ(sign_in.app.focus_count(), 0);
  }
}

// How long a test waits for the listener to close a connection it drops.
constexpr auto kCloseLimit = std::chrono::seconds(10);

// Completes the sign-in and joins the task, so it must be the last step that needs the listener,
// and finish() must not follow it.
void expect_signed_in(SignIn& sign_in, const std::string& what) {
  EXPECT_EQ(sign_in.call_back(get("/?ticket=abc&nonce=" + sign_in.nonce)), answer_with(kSuccessPage)) << what;
  sign_in.finish();
  EXPECT_EQ(sign_in.app.navigations().size(), 1u) << what;
}

// A browser opens connections ahead of need that may never send anything.
TEST(AuthListener, IdleConnectionHeldOpenNeverDelaysTheCallback) {
  SignIn sign_in;
  LoopbackClient idle(sign_in.port);
  ASSERT_TRUE(idle.connected());
  expect_signed_in(sign_in, "after an idle connection");
  // An empty string means closed without a byte sent, whereas none would mean still open. The
  // request wait is 30 s, so a close within 10 s comes from the listener ending.
  EXPECT_EQ(idle.read_to_end(kCloseLimit), "") << "the idle connection outlived the listener";
  EXPECT_FALSE(LoopbackClient(sign_in.port).connected());
}

TEST(AuthListener, ConnectionThatEndsBeforeItsRequestLineDoesNotEndTheListener) {
  enum class End { kClose, kHalfClose, kReset };
  const struct {
    const char* what;
    std::string sent;
    End end;
  } cases[] = {
      {"reset at once", "", End::kReset},
      {"reset inside the request line", "GET /?ticket=abc&nonce=", End::kReset},
      {"closed at once", "", End::kClose},
      {"closed inside the request line", "GET /?ticket=abc", End::kClose},
      {"half-closed at once", "", End::kHalfClose},
      {"half-closed inside the request line", "GET /?ticket=abc HTTP/1.1", End::kHalfClose},
  };
  for (const auto& c : cases) {
    SignIn sign_in;
    {
      // The inner block destroys this client before the real callback is sent. For kClose that
      // destruction is the close being tested.
      LoopbackClient early(sign_in.port);
      ASSERT_TRUE(early.connected()) << c.what;
      early.send_all(c.sent);
      if (c.end == End::kReset) early.reset();
      // Only a half-closed client can still read, so only here can the test see that the host
      // closes without answering.
      if (c.end == End::kHalfClose) {
        early.finish_sending();
        EXPECT_EQ(early.read_to_end(kCloseLimit), "") << c.what << ": answered or left open";
      }
    }
    expect_signed_in(sign_in, c.what);
  }
}

TEST(AuthListener, CallbackSentInPiecesIsReadToTheEndOfItsRequestLine) {
  // The cuts fall inside the target, between the carriage return and the line feed, and just after
  // the complete request line. In the last case the host may answer before the headers arrive.
  const std::string cut_before[] = {"nonce=", "\n", "Host"};
  for (const std::string& cut : cut_before) {
    SignIn sign_in;
    const std::string request = get("/?ticket=abc&nonce=" + sign_in.nonce);
    const std::size_t at = request.find(cut);
    LoopbackClient client(sign_in.port);
    ASSERT_TRUE(client.connected());
    client.send_all(request.substr(0, at));
    // Without this wait both pieces could arrive together and the cut would test nothing.
    ASSERT_TRUE(client.wait_until_delivered()) << "the first piece never left";
    // The rest follows 300 ms later, or at once if the host answers the first piece alone.
    client.wait_for_answer(std::chrono::milliseconds(300));
    client.send_all(request.substr(at));
    EXPECT_EQ(client.read_to_end(), answer_with(kSuccessPage)) << "cut before " << cut;
    sign_in.finish();
    EXPECT_EQ(sign_in.app.navigations().size(), 1u) << "cut before " << cut;
  }
}

// 8192 bytes without a line feed are the whole request, as a request read at
// once would be: answered, and the sign-in ends.
TEST(AuthListener, LongestRequestWithoutLineFeedIsAnsweredAsItStands) {
  const struct {
    std::string nonce;  // "{n}" for the right one
    std::string page;
  } cases[] = {{"{n}", kSuccessPage}, {"0", kFailurePage}};
  for (const auto& c : cases) {
    SignIn sign_in;
    // The blank after "HTTP/1.1" keeps the padding a word of its own, and the one before it ends
    // the nonce. The client neither sends a line feed nor closes its side, so reaching 8192 bytes
    // is what brings the answer.
    std::string request = "GET /?ticket=abc&nonce=" + (c.nonce == "{n}" ? sign_in.nonce : c.nonce) + " HTTP/1.1 ";
    request.resize(8192, 'x');
    LoopbackClient client(sign_in.port);
    ASSERT_TRUE(client.connected());
    client.send_all(request);
    EXPECT_EQ(client.read_to_end(), answer_with(c.page)) << c.nonce;
    sign_in.finish();
    EXPECT_FALSE(LoopbackClient(sign_in.port).connected());
  }
}

// More idle connections than the listener holds at once: the oldest goes,
// and the callback still gets through.
TEST(AuthListener, OldestIdleConnectionMakesWayForANewOne) {
  SignIn sign_in;
  // Held by pointer because a LoopbackClient can be neither copied nor moved, which a growing
  // vector would require.
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 17; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(sign_in.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_EQ(idle.front()->read_to_end(kCloseLimit), "") << "seventeen connections held open at once";
  expect_signed_in(sign_in, "after seventeen idle connections");
}

// A listener on every interface would also answer a machine on the network.
TEST(AuthListener, ListensOnTheLoopbackAddressOnly) {
  if (!reachable_through_other_loopback_address()) GTEST_SKIP() << "127.0.0.2 does not reach this machine";
  SignIn sign_in;
  LoopbackClient other(sign_in.port, "127.0.0.2");
  EXPECT_FALSE(other.connected()) << "the sign-in listener accepts connections beside 127.0.0.1";
  // A refusal shows that the address was reached and nobody listens there; a time-out or an
  // unreachable network would give another error.
  EXPECT_EQ(other.connect_error(), ECONNREFUSED);
  other.close();
  expect_signed_in(sign_in, "on 127.0.0.1");
}

TEST(AuthListener, ServesOneConnectionThenRefusesConnections) {
  SignIn sign_in;
  sign_in.call_back(get("/?ticket=abc&nonce=" + sign_in.nonce));
  sign_in.finish();
  LoopbackClient second(sign_in.port);
  EXPECT_FALSE(second.connected());
  EXPECT_EQ(second.connect_error(), ECONNREFUSED);
  EXPECT_EQ(sign_in.app.navigations().size(), 1u);
}

TEST(AuthListener, SilentConnectionIsClosedUnansweredAfterTheRequestWaitAndTheListenerGoesOn) {
  // Only the request wait is short. The listener's own 60 s go on, so the second connection must
  // still be served.
  SignIn sign_in({std::chrono::seconds(60), std::chrono::milliseconds(200)});
  LoopbackClient client(sign_in.port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.read_to_end(kCloseLimit), "");
  EXPECT_TRUE(sign_in.app.navigations().empty());
  expect_signed_in(sign_in, "after a silent connection");
}

TEST(AuthListener, ClosesWhenNobodyCallsBackInTime) {
  SignIn sign_in({std::chrono::milliseconds(100), std::chrono::seconds(30)});
  // Nobody connects, so this join returns only because the 100 ms limit ended the task, and it
  // expects that ending to count as success.
  sign_in.finish();
  EXPECT_FALSE(LoopbackClient(sign_in.port).connected());
  EXPECT_TRUE(sign_in.app.navigations().empty());
}

TEST(AuthListener, ClosesAtItsLimitThoughConnectionsAreStillOpen) {
  SignIn sign_in({std::chrono::milliseconds(300), std::chrono::seconds(30)});
  LoopbackClient idle(sign_in.port);
  ASSERT_TRUE(idle.connected());
  // An unfinished request line with 30 s left to complete it: the close has to come from the 300
  // ms limit of the listener.
  idle.send_all("GET /?ticket=abc");
  EXPECT_EQ(idle.read_to_end(kCloseLimit), "") << "the listener outlived its limit";
  sign_in.finish();
  EXPECT_FALSE(LoopbackClient(sign_in.port).connected());
  EXPECT_TRUE(sign_in.app.navigations().empty());
}

}  // namespace
}  // namespace corvalent
