// The sign-in rules that need no socket: origin check, callback path, nonce
// text and comparison, reading the callback request.
#include <gtest/gtest.h>

#include <string>

#include "app/auth_listener.h"
#include "app/desktop_auth.h"

namespace corvalent {
namespace {

// Checks the text rules of the sign-in through tables of inputs and expected results, without
// starting a listener. They cover which origins may be used, which path the window may return to,
// how a nonce is written and compared, and how target and query are read from a raw request. The
// listener tests meet several of these rules again over a socket, so a change of rule usually
// needs both files.
const std::string kD1 = CORVALENT_D1;
const std::string kD2 = CORVALENT_D2;

TEST(AuthOrigin, AllowsTheServiceOverHttpsAndLoopbackOverHttpOnly) {
  // A subdomain needs a dot before the domain: "app." passes, a bare "x" in front does not. In the
  // "@evil.com" case the service's name is only user information and the host is evil.com.
  // Loopback is accepted over http alone, the service over https alone.
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://" + kD1, true},
      {"https://app." + kD2 + "/", true},
      {"https://a.b." + kD1 + ":8443/path?q#f", true},
      {"HTTPS://" + kD1, true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:49152/", true},
      {"http://localhost", true},
      {"https://localhost:3000", false},
      {"http://" + kD1, false},
      {"ftp://" + kD1, false},
      {"https://x" + kD1, false},
      {"https://" + kD1 + ".evil.com", false},
      {"https://" + kD1 + "@evil.com", false},
      {"x" + kD1, false},
      {kD1, false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_auth_origin(c.origin), c.allowed) << c.origin;
}

TEST(AuthCallbackPath, KeepsOnlyPathsOfThisOrigin) {
  // Any character below 0x20 rejects the path wherever it stands, while 0x7f and the bytes C2 85
  // are kept. A backslash matters only right after the first slash, so "/gallery/\x" passes
  // unchanged.
  const struct {
    std::optional<std::string> given;
    std::string path;
  } cases[] = {
      {std::nullopt, "/image-agent"},
      {"", "/image-agent"},
      {"gallery", "/image-agent"},
      {"//evil.com/x", "/image-agent"},
      {"https://evil.com/x", "/image-agent"},
      {"/", "/"},
      {"/gallery?x=1", "/gallery?x=1"},
      // A browser reads a backslash as a slash and drops tabs and line breaks.
      {"/\\evil.example/x", "/image-agent"},
      {"/\tevil.example/x", "/image-agent"},
      {"/\t/evil.example/x", "/image-agent"},
      {"/\n/evil.example/x", "/image-agent"},
      {"/\r/evil.example/x", "/image-agent"},
      {"/gallery\x01", "/image-agent"},
      {"/gallery\x1f", "/image-agent"},
      {std::string("/gallery") + '\0', "/image-agent"},
      {"/gallery/\\x", "/gallery/\\x"},
      {"/gallery x\x7f\xC2\x85", "/gallery x\x7f\xC2\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_callback_path(c.given), c.path) << ::testing::PrintToString(c.given.value_or("(none)"));
  }
}

TEST(AuthNonce, WritesThreeHexNumbersWithoutLeadingZeros) {
  // The parts are joined without separators: 1a2b3c, 10 and 1 give "1a2b3c101". A zero still
  // writes one digit, as the next case shows.
  EXPECT_EQ(format_auth_nonce(0x1a2b3c, 0x10, 1), "1a2b3c101");
  EXPECT_EQ(format_auth_nonce(0, 7, 0xff), "07ff");
  // The cast comes before the shift because the value needs 65 bits; it prints as a 1 and sixteen
  // zeros.
  EXPECT_EQ(format_auth_nonce(static_cast<AuthNonceNanos>(1) << 64, 0xffffffffu, 0xABCDEFull),
            "10000000000000000ffffffffabcdef");
}

TEST(AuthNonce, ComparesWholeTextsOnly) {
  EXPECT_TRUE(nonce_matches("18f0a1b2c3", "18f0a1b2c3"));
  EXPECT_FALSE(nonce_matches("18f0a1b2c4", "18f0a1b2c3"));
  EXPECT_FALSE(nonce_matches("18f0a1b2c", "18f0a1b2c3"));
  EXPECT_FALSE(nonce_matches("18f0a1b2c30", "18f0a1b2c3"));
  EXPECT_FALSE(nonce_matches("", "18f0a1b2c3"));
}

TEST(AuthCallbackRequest, TargetIsTheSecondWordOfTheFirstLine) {
  // Tabs and runs of blanks separate words, and so does the no-break space C2 A0. A first line
  // with fewer than two words gives "/", even if more text follows on the next line.
  const struct {
    std::string request;
    std::string target;
  } cases[] = {
      {"GET /cb?ticket=t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/cb?ticket=t"},
      {"  POST\t/x   HTTP/1.0\n", "/x"},
      {"GET /a\xC2\xA0rest HTTP/1.1\r\n", "/a"},
      {"GET\r\n/x y\r\n", "/"},
      {"GET", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_request_target(c.request), c.target) << c.request;
}

TEST(AuthCallbackRequest, QueryKeepsTheLastValueOfEachName) {
  // The nonce is "b": the later value replaces "a", and the one after "#" belongs to the fragment.
  // "x+y%21" decodes to "x y!", and a name without "=" gets an empty value.
  const auto query = auth_callback_query("/cb?nonce=a&ticket=x+y%21&nonce=b&empty&callbackUrl=%2Fg#nonce=c");
  const std::map<std::string, std::string> expected = {
      {"callbackUrl", "/g"}, {"empty", ""}, {"nonce", "b"}, {"ticket", "x y!"}};
  EXPECT_EQ(query, expected);
  EXPECT_TRUE(auth_callback_query("/").empty());
  EXPECT_TRUE(auth_callback_query("*").empty());
}

}  // namespace
}  // namespace corvalent
