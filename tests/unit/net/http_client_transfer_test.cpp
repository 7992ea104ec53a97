// When the client hands the head on, what its limits count, and how quickly
// a caller's stop takes hold, against peers that stall or hang up on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/deadline.h"
#include "unit/net/scripted_peer.h"

namespace corvalent::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScriptedPeer;

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create({});
  EXPECT_TRUE(client.ok());
  return *client;
}

const std::string kHead1000 = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";

// The head is handed on once it is complete, not with the first body byte: a
// head followed by trouble is an answer with a read failure, and the head
// limit no longer counts once the head is in.
TEST(HttpClientHead, IsHandedOnWhenCompleteWhateverTheBodyDoes) {
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    std::optional<std::chrono::milliseconds> head_timeout;
    std::optional<std::chrono::milliseconds> body_timeout;
    int status;  // of the head handed on
    bool timed_out;
    bool failed;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"head, then a stalled body", {.head = kHead1000, .then = ScriptedPeer::Then::stall}, 3s, 1s, 200, true, true,
       ""},
      {"head, then the connection closed",
       {.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", .then = ScriptedPeer::Then::close}, 3s, 3s, 200,
       false, true, ""},
      {"head, then the body later than the head limit",
       {.head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", .delay = 2500ms, .body = "hello"}, 1s,
       std::nullopt, 200, false, false, "hello"},
      {"an interim answer, then the head and a stalled body",
       {.head = "HTTP/1.1 100 Continue\r\n\r\n" + kHead1000, .then = ScriptedPeer::Then::stall}, 3s, 1s, 200, true,
       true, ""},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    ASSERT_TRUE(peer.listening());
    HttpRequest request;
    request.url = peer.url("/file");
    request.head_timeout = c.head_timeout;
    request.body_timeout = c.body_timeout;
    const auto start = Clock::now();
    std::vector<Clock::duration> heads_at;
    std::string body;
    const HttpOutcome outcome = corvalent::testing::ends_within(30s, std::string(c.name) + ": the request", [&] {
      return client->stream(
          request,
          [&](const HttpHead& head) {
            heads_at.push_back(Clock::now() - start);
            EXPECT_EQ(head.status, c.status);
            return true;
          },
          [&](std::string_view piece) {
            body.append(piece);
            return true;
          });
    });
    EXPECT_EQ(heads_at.size(), 1u) << "the head is handed on once";
    if (!heads_at.empty()) {
      EXPECT_LT(heads_at[0], *c.head_timeout) << "the head is handed on within the head limit";
    }
    EXPECT_TRUE(outcome.head) << "an answer whose head arrived has a head: " << outcome.error.value_or("");
    if (outcome.head) {
      EXPECT_EQ(outcome.head->status, c.status);
    }
    EXPECT_EQ(outcome.timed_out, c.timed_out) << outcome.error.value_or("");
    EXPECT_EQ(outcome.error.has_value(), c.failed) << outcome.error.value_or("");
    EXPECT_FALSE(outcome.aborted);
    EXPECT_EQ(body, c.body);
  }
}

// A head callback that says no stops the transfer at the head: no body byte
// is handed on, and it does not wait for one.
TEST(HttpClientHead, RefusedAtTheHeadReadsNoBody) {
  const std::vector<ScriptedPeer::Script> scripts = {
      {.head = kHead1000, .then = ScriptedPeer::Then::stall},
      {.head = kHead1000, .body = std::string(1000, 'x'), .then = ScriptedPeer::Then::stall},
  };
  auto client = make_client();
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.body.empty() ? "no body sent" : "body sent with the head");
    ScriptedPeer peer(script);
    HttpRequest request;
    request.url = peer.url("/file");
    request.head_timeout = 5s;
    std::size_t body_bytes = 0;
    const HttpOutcome outcome = corvalent::testing::ends_within(30s, "a request refused at its head", [&] {
      return client->stream(
          request, [](const HttpHead& head) { return head.status == 206; },
          [&](std::string_view piece) {
            body_bytes += piece.size();
            return true;
          });
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_FALSE(outcome.timed_out) << "it waited for a body byte";
    EXPECT_FALSE(outcome.error) << outcome.error.value_or("");
    EXPECT_TRUE(outcome.head);
    if (outcome.head) {
      EXPECT_EQ(outcome.head->status, 200);
    }
    EXPECT_EQ(body_bytes, 0u);
  }
}

// keep_going turning false stops the transfer within a second whatever it is
// doing, even when the connection is silent.
TEST(HttpClientKeepGoing, StopsASilentTransferWithinASecond) {
  testing::FullBacklog unreachable;
  ASSERT_TRUE(unreachable.connecting_hangs(300ms)) << "the fixture cannot make a connection hang";
  ScriptedPeer mute({.answer = false});
  ScriptedPeer stalled({.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", .body = "partial",
                        .then = ScriptedPeer::Then::stall});
  struct Case {
    const char* name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"connecting", unreachable.url("/file")},
      {"waiting for the head", mute.url("/file")},
      {"stalled in the body", stalled.url("/file")},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stop_at = Clock::now() + 330ms;
    HttpRequest request;
    request.url = c.url;
    request.keep_going = [stop_at] { return Clock::now() < stop_at; };
    const HttpOutcome outcome = corvalent::testing::ends_within(
        30s, std::string("a request stopped while ") + c.name, [&] { return client->stream(request, {}, {}); });
    const double latency = -std::chrono::duration<double>(stop_at - Clock::now()).count();
    std::cout << "stop while " << c.name << " took effect after " << latency * 1000 << " ms\n";
    EXPECT_TRUE(outcome.aborted);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_FALSE(outcome.error) << *outcome.error;
    EXPECT_LT(latency, 1.5) << "the bound is one second; the margin is for a loaded machine";
  }
}

}  // namespace
}  // namespace corvalent::net

namespace corvalent::net {
namespace {

// A client's second transfer runs on a connection cache the first one left
// behind. A folded first header line (malformed, refused by libcurl) in that
// second answer made libcurl 7.88 read freed memory when the transfer handle
// was reused (seen under AddressSanitizer); each transfer gets a handle of its
// own now, and the answer is refused as it is on a new client.
HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

TEST(HttpClientReuse, AFoldedFirstHeaderAfterAnEarlierTransferIsRefusedCleanly) {
  ScriptedPeer plain({.head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", .body = "ok"});
  ScriptedPeer folded({.head = "HTTP/1.1 200 OK\r\n c: d\r\nContent-Length: 2\r\n\r\n", .body = "ok"});
  const HttpFetch on_new_client = make_client()->fetch(get(folded.url("/first")));

  const auto client = make_client();
  ASSERT_TRUE(client->fetch(get(plain.url("/first"))).ok());
  const HttpFetch on_used_client = client->fetch(get(folded.url("/second")));
  EXPECT_EQ(on_used_client.head.has_value(), on_new_client.head.has_value());
  EXPECT_EQ(on_used_client.error, on_new_client.error);
}

}  // namespace
}  // namespace corvalent::net
