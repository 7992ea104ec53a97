// start_desktop_auth up to the browser: what it opens and how it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/desktop_auth.h"
#include "net/url.h"
#include "signin/loopback_client.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

using testing::LoopbackClient;
using testing::query_value;
using testing::RecordingApp;

// Domain names set by the build. The tests derive allowed and refused origins from them, and some
// of those need kD1 to begin with 'c' and to contain a dot.
const std::string kD1 = CORVALENT_D1;
const std::string kD2 = CORVALENT_D2;

// Listener waits that end the task at once when nobody calls back.
const AuthListenerWaits kNoWait{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// No prefix and no padding, as the nonce test expects: 4660 gives "1234". The cast matches %llx
// where uint64_t is a different type from unsigned long long.
std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Runs the command with listeners that end at once; the URL the browser got.
std::string opened_url_for(const std::string& origin, const std::string& provider,
                           const std::optional<std::string>& callback_url) {
  RecordingApp app;
  auto task = start_desktop_auth_with(app, origin, provider, callback_url, kNoWait);
  // EXPECT rather than ASSERT, because the fatal macros cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(task.ok()) << task.error();
  if (!task) return {};
  // Waits for the listener's task to end while `app` still exists.
  EXPECT_TRUE(std::move(task).value().join().ok());
  const auto opened = app.opened_urls();
  // Anything but exactly one opened URL gives an empty string, which fails the callers'
  // comparisons.
  return opened.size() == 1 ? opened[0] : std::string();
}

// The completion path is joined to the origin as text once trailing slashes are gone, and the
// result is then read as a URL. A base path is therefore kept, and after "#frag" the path becomes
// part of the fragment while the pairs join the existing "y=1" query. Port and nonce differ from
// run to run, so they are read from the URL and put back into the expected text.
TEST(DesktopAuthCommand, OpensTheCompletionPageOfTheOriginWithItsQuery) {
  const struct {
    std::string origin;
    std::string before_query;  // then the command's pairs
    std::string after_query;
  } cases[] = {
      {"https://" + kD1, "https://" + kD1 + "/api/auth/desktop/complete?", ""},
      {"https://app." + kD2 + "/", "https://app." + kD2 + "/api/auth/desktop/complete?", ""},
      {"http://localhost:3000///", "http://localhost:3000/api/auth/desktop/complete?", ""},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base/api/auth/desktop/complete?", ""},
      {"http://localhost:3000/x?y=1#frag", "http://localhost:3000/x?y=1&", "#frag/api/auth/desktop/complete"},
  };
  for (const auto& c : cases) {
    const std::string url = opened_url_for(c.origin, "google", std::nullopt);
    const std::string port = query_value(url, "port").value_or("?");
    const std::string nonce = query_value(url, "nonce").value_or("?");
    EXPECT_EQ(url, c.before_query + "port=" + port + "&nonce=" + nonce +
                       "&provider=google&callbackUrl=%2Fimage-agent" + c.after_query)
        << c.origin;
    EXPECT_GT(std::stoul(port), 0u);
  }
}

TEST(DesktopAuthCommand, EncodesProviderAndCallbackPathInThatOrder) {
  const std::string url = opened_url_for("https://" + kD1, "a b/\xC3\xA9", "/gallery?x=1");
  const auto query = net::parse_url(url)->query.value_or("");
  const auto pairs = net::form_urldecode(query);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, "port");
  EXPECT_EQ(pairs[1].first, "nonce");
  EXPECT_TRUE(query.ends_with("&provider=a+b%2F%C3%A9&callbackUrl=%2Fgallery%3Fx%3D1")) << query;

  // Each of these falls back to the default path. Browsers read a backslash as a slash and drop
  // tabs and line breaks, so "/\t/evil.example/x" would become "//evil.example/x", which names
  // another host.
  for (const std::optional<std::string>& refused :
       {std::optional<std::string>(""), std::optional<std::string>("//evil"),
        std::optional<std::string>("/\\evil.example/x"), std::optional<std::string>("/\t/evil.example/x"),
        std::optional<std::string>("/\r\n/evil.example/x")}) {
    EXPECT_TRUE(opened_url_for("https://" + kD1, "p", refused).ends_with("&callbackUrl=%2Fimage-agent"));
  }
}

// The nonce ends in the process id and then the counter, both in unpadded hex: with pid 4660 and
// counter 10 the two end in "1234a" and "1234b". The test needs the counter to itself, as any
// other sign-in in this process between the load and the last check would shift the values.
TEST(DesktopAuthCommand, EachNonceEndsWithTheNextCounterValue) {
  const std::uint64_t next = AUTH_NONCE_COUNTER.load();
  const std::string first = query_value(opened_url_for("https://" + kD1, "p", std::nullopt), "nonce").value_or("");
  const std::string second = query_value(opened_url_for("https://" + kD1, "p", std::nullopt), "nonce").value_or("");
  const std::string pid = hex(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(first.ends_with(pid + hex(next))) << first;
  EXPECT_TRUE(second.ends_with(pid + hex(next + 1))) << second;
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(AUTH_NONCE_COUNTER.load(), next + 2);
}

TEST(DesktopAuthCommand, AnswersNullOnceTheBrowserIsOpen) {
  static RecordingApp app;  // the command's listener may outlive this test
  const auto answer = start_desktop_auth(app, "https://" + kD1, "google", std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  ASSERT_EQ(app.opened_urls().size(), 1u);
  // start_desktop_auth returns no task to join, so the test finds the listener through the port in
  // the opened URL.
  LoopbackClient(testing::port_in(app.opened_urls()[0])).send_all("GET / HTTP/1.1\r\n");  // lets the listener end
}

// One origin for each reason: https on loopback, plain http on the service's domain, and a text
// that is no URL.
TEST(DesktopAuthCommand, RefusedOriginOpensNothing) {
  for (const std::string& origin : {std::string("https://localhost:3000"), "http://" + kD1, std::string("not a url")}) {
    RecordingApp app;
    const auto answer = start_desktop_auth(app, origin, "google", std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Unsupported auth origin: " + origin);
    EXPECT_TRUE(app.opened_urls().empty());
  }
}

// Texts that a looser reading would take for the service or loopback, while
// the browser reads them another way (or would need IDNA to read at all).
TEST(DesktopAuthCommand, HostileOriginsAreRefusedAndOpenNothing) {
  std::string fullwidth_dot = kD1;
  // Replaces the one-byte dot with the three UTF-8 bytes of a character that IDNA maps to a dot.
  fullwidth_dot.replace(fullwidth_dot.find('.'), 1, "\xEF\xBC\x8E");  // U+FF0E
  std::string percent_dot = kD1;
  percent_dot.replace(percent_dot.find('.'), 1, "%2E");
  const std::string fullwidth_letter = "\xEF\xBD\x83" + kD1.substr(1);  // U+FF43 for a leading 'c'
  // The full-width letter above and the "%63" entry below both stand in for a leading 'c'; with
  // another first letter they would no longer spell kD1.
  ASSERT_EQ(kD1.front(), 'c');
  const std::string hostile[] = {
      "https://evil.example\\@" + kD1,
      "http://evil.example\\@localhost:3000",
      "https://" + kD1 + "\\.evil.example",
      "https://" + kD1 + std::string(1, '\0') + "@evil.example",
      "https://" + kD1 + std::string(1, '\0'),
      "https://" + kD1.substr(0, 3) + "\t" + kD1.substr(3),
      "https://" + kD1 + "\n.evil.example",
      "http://localhost\r:3000",
      " https://" + kD1,
      "https://" + kD1 + "@evil.example",
      "https://evil.example@" + kD1,
      "https://user:password@" + kD1,
      "https://@" + kD1,
      "http://evil.example@localhost:3000",
      "https://" + fullwidth_dot,
      "https://" + fullwidth_letter,
      "https://app." + kD2 + "\xEF\xBD\xA1",  // U+FF61, a full stop to IDNA
      "https://" + kD1 + ".",
      "https://app." + kD2 + "./",
      "https://" + percent_dot,
      "https://%" + std::string("63") + kD1.substr(1),
      "http://%6Cocalhost:3000",
      "http://[::1]:3000",
      "http://[0:0:0:0:0:0:0:1]:3000",
      "https://[::1]",
  };
  for (const std::string& origin : hostile) {
    RecordingApp app;
    const auto answer = start_desktop_auth(app, origin, "google", std::nullopt);
    // PrintToString escapes control characters, so a null, tab or line break in the origin stays
    // visible in the message.
    ASSERT_FALSE(answer.ok()) << ::testing::PrintToString(origin) << " was allowed";
    EXPECT_EQ(answer.error(), "Unsupported auth origin: " + origin);
    EXPECT_TRUE(app.opened_urls().empty()) << ::testing::PrintToString(origin);
  }

  // The browser lower-cases scheme and host, so these are the allowed origins.
  std::string upper = kD1;
  // Changes ASCII letters only and does not depend on the locale.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const struct {
    std::string origin;
    std::string opened_prefix;
  } mixed_case[] = {
      {"HTTPS://" + upper, "https://" + kD1 + "/api/auth/desktop/complete?port="},
      {"hTTp://LocalHost:3000/", "http://localhost:3000/api/auth/desktop/complete?port="},
      {"https://App." + upper, "https://app." + kD1 + "/api/auth/desktop/complete?port="},
  };
  for (const auto& c : mixed_case) {
    // rfind(prefix, 0) can match at position 0 alone, which makes this a starts-with test.
    EXPECT_EQ(opened_url_for(c.origin, "google", std::nullopt).rfind(c.opened_prefix, 0), 0U) << c.origin;
  }
}

// The recorded URL carries a port, so the listener was already open when the browser failed to
// start. The refused connection shows that the command closed it again before returning the error,
// leaving no port waiting for a callback.
TEST(DesktopAuthCommand, OpenerFailureIsReportedAndClosesTheListener) {
  RecordingApp app;
  app.open_url_error = "no handler for https";
  const auto answer = start_desktop_auth(app, "https://" + kD1, "google", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Failed to open system browser for sign-in: no handler for https");
  ASSERT_EQ(app.opened_urls().size(), 1u);
  LoopbackClient client(testing::port_in(app.opened_urls()[0]));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.connect_error(), ECONNREFUSED);
}

}  // namespace
}  // namespace corvalent
