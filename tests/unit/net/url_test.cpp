/*
 * Pins the URL helpers with literal inputs and outputs: the form codec in both directions, the URL
 * reader in its browser and its strict reading, and the query appender. The tests share no state
 * and call the functions directly, so each can run alone. Inputs that hold a NUL byte carry the s
 * suffix, which keeps the bytes behind the NUL; a plain literal would end there. The table loops
 * print the input text on failure, because their rows have no names.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalent::net {
namespace {

using std::string_literals::operator""s;

// The tilde is escaped here, although general percent-encoding leaves it bare. A two-byte UTF-8
// letter gives two escapes, one per byte.
TEST(FormUrlencoded, SerializerLeavesOnlyTheBareSetUnescaped) {
  EXPECT_EQ(form_urlencode({{"callbackUrl", "/image-agent"}}), "callbackUrl=%2Fimage-agent");
  EXPECT_EQ(form_urlencode({{"a b", "x*y-z._~!"}, {"k", "\xC3\xA9"}}), "a+b=x*y-z._%7E%21&k=%C3%A9");
}

TEST(FormUrlencoded, EveryByteOutsideTheBareSetIsEscaped) {
  const std::string bare = "*-._0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // Dropping two characters removes "k=" and leaves just the encoded value.
    const std::string encoded = form_urlencode({{"k", byte}}).substr(2);
    if (b == ' ') {
      EXPECT_EQ(encoded, "+");
    } else if (bare.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(encoded, byte);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // High half first, in upper case: byte 0xE9 takes kHex[14] and kHex[9] and gives %E9.
      const std::string escaped{'%', kHex[b >> 4], kHex[b & 0x0F]};
      EXPECT_EQ(encoded, escaped) << "byte " << b;
    }
  }
}

TEST(FormUrlencoded, ParserKeepsOrderAndDecodes) {
  // The empty piece between the two ampersands gives no pair, "c" without an equals sign gets an
  // empty value, both nonces stay in order, and the malformed %zz is kept as text.
  const QueryPairs pairs = form_urldecode("a=1&&b=x+y%2Fz&c&nonce=1&nonce=2&bad=%zz");
  const QueryPairs expected = {{"a", "1"}, {"b", "x y/z"}, {"c", ""}, {"nonce", "1"}, {"nonce", "2"}, {"bad", "%zz"}};
  EXPECT_EQ(pairs, expected);
}

TEST(ParseUrl, LowerCasesSchemeAndHostAndKeepsExplicitPort) {
  auto url = parse_url("HTTPS://Sub.Corvalent.AI:8443/a?b=1#f");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "sub.corvalent.ai");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "b=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_FALSE(parse_url("not a url").ok());
}

// Where a looser reader and the browser disagree: the host and path here are
// the ones WebKit uses for the same text.
TEST(ParseUrl, ReadsHostAndPathAsTheBrowserDoes) {
  const struct {
    std::string text;
    std::string host;
    std::string path;
  } cases[] = {
      {"https://evil.example\\@corvalent.ai", "evil.example", "/@corvalent.ai"},
      {"http://evil.example\\@localhost:3000", "evil.example", "/@localhost:3000"},
      {"https://corvalent.ai\0@evil.example"s, "evil.example", "/"},
      {"https://corvalent.ai\\.evil.example/x", "corvalent.ai", "/.evil.example/x"},
      {"https://corva\tlent.ai\n/a\rb", "corvalent.ai", "/ab"},
      {"https:corvalent.ai", "corvalent.ai", "/"},
      {"https:\\\\corvalent.ai\\x", "corvalent.ai", "/x"},
      {"https://user:pw@corvalent.ai@evil.example", "evil.example", "/"},
      {"https://corvalent%2Eai/", "corvalent.ai", "/"},
      {"HTTPS://CorValent.AI./A", "corvalent.ai.", "/A"},
      {"http://127.1:3000", "127.0.0.1", "/"},
      {"http://0x7f.0.0.1", "127.0.0.1", "/"},
      {"http://2130706433/", "127.0.0.1", "/"},
      {"http://127.0.0.1./", "127.0.0.1", "/"},
      {"http://[0:0::1]:3000", "[::1]", "/"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", "/"},
      {"https://x/a/./b/../c/%2e%2E/d", "x", "/a/d"},
      {"https://x/ a\"<>`{}^", "x", "/%20a%22%3C%3E%60%7B%7D%5E"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.text);
    // Fatal, so that a failed result is not dereferenced below; the rows after it are then not
    // checked.
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
}

TEST(ParseUrl, ReadsEveryAbsoluteUrlAndNothingElse) {
  // A default port drops out even with leading zeros, as 0080 does for http. The single quote is
  // escaped in an https query but not in that of the unknown scheme sc, and a data URL keeps its
  // inner spaces while a file path encodes them.
  const struct {
    std::string text;
    std::string serialized;  // empty: not an absolute URL
  } cases[] = {
      {"data:text/html,hi", "data:text/html,hi"},
      {"about:blank", "about:blank"},
      {"  http://localhost:3000/x\n", "http://localhost:3000/x"},
      {"\t data:text/html,<p>a b</p> ", "data:text/html,<p>a b</p>"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///tmp/a b.html", "file:///tmp/a%20b.html"},
      {"corvalent://localhost/index.html", "corvalent://localhost/index.html"},
      {"https://x:443/?q=\"'#f g", "https://x/?q=%22%27#f%20g"},
      {"sc://x/?q='", "sc://x/?q='"},
      {"http://x:0080/", "http://x/"},
      {"not a url", ""},
      {"", ""},
      {"/relative/path", ""},
      {"1http://x/", ""},
      {"http://", ""},
      {"http://exa mple.com/", ""},
      {"http://x:99999/", ""},
      {"http://x:8o/", ""},
      {"http://[::1/", ""},
      {"http://1.2.3.256/", ""},
      {"http://ex%00ample/", ""},
      {"http://user@/", ""},
      {"https://\xE9.corvalent.ai/", ""},           // needs IDNA: refused, not guessed
      {"https://corvalent\xEF\xBC\x8E" "ai/", ""},  // full-width full stop
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.text);
    if (c.serialized.empty()) {
      // The message is built just when the check fails, and then the result holds a URL whose text
      // can be read.
      EXPECT_FALSE(url.ok()) << c.text << " read as " << url->text;
    } else {
      ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
      EXPECT_EQ(url->text, c.serialized) << c.text;
    }
  }
}

TEST(ParseUrl, StrictReadingRefusesTextThatCouldReadTwoWays) {
  // Each element needs the s suffix, since a braced list in a range-for must have one element
  // type.
  for (const std::string& text :
       {"https://evil.example\\@corvalent.ai"s, "https://corvalent.ai\0@evil.example"s, "https://corvalent.ai\t"s,
        "https://corva\nlent.ai"s, " https://corvalent.ai"s, "https://corvalent.ai/\x7F"s, "https://a@corvalent.ai"s,
        "https://@corvalent.ai"s, "https://corvalent%2Eai"s, "https://corvalent.ai\\"s}) {
    EXPECT_FALSE(parse_url(text, UrlReading::kStrict).ok()) << text;
    (void)parse_url(text);  // the browser reading of the same text never fails by crashing
  }
  // Strict reading still normalises: scheme and host are lower-cased, and the non-default port,
  // query and fragment stay.
  const auto plain = parse_url("HTTPS://App.Corvalent.AI:8443/x?y#z", UrlReading::kStrict);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->text, "https://app.corvalent.ai:8443/x?y#z");
}

TEST(ParseUrl, GivesTheRawQueryWithoutTheFragment) {
  auto url = parse_url("http://127.0.0.1/cb?ticket=a%20b&nonce=x+y#frag");
  ASSERT_TRUE(url.ok()) << url.error();
  // The query comes back undecoded, with %20 and + as written; decoding is left to form_urldecode.
  EXPECT_EQ(url->query, "ticket=a%20b&nonce=x+y");
  EXPECT_EQ(parse_url("http://127.0.0.1/")->query, std::nullopt);
  // The NUL is escaped and does not cut the query short, so the second nonce stays visible to the
  // caller.
  EXPECT_EQ(parse_url("http://127.0.0.1/cb?nonce=RIGHT\0&nonce=wrong"s)->query, "nonce=RIGHT%00&nonce=wrong");
}

TEST(AppendQuery, AddsAfterAnExistingQueryAndBeforeTheFragment) {
  EXPECT_EQ(*append_query("https://corvalent.ai/api/auth/desktop/complete", {{"port", "5"}, {"p", "a b"}}),
            "https://corvalent.ai/api/auth/desktop/complete?port=5&p=a+b");
  EXPECT_EQ(*append_query("http://localhost:3000/x?y=1#frag", {{"port", "5"}}),
            "http://localhost:3000/x?y=1&port=5#frag");
  // The existing %2F must not be encoded again to %252F.
  EXPECT_EQ(*append_query("https://corvalent.ai/?q=%2F", {{"callbackUrl", "/a b"}}),
            "https://corvalent.ai/?q=%2F&callbackUrl=%2Fa+b");
  // A bare question mark is an empty query, so the new pair follows it without an ampersand.
  EXPECT_EQ(*append_query("https://corvalent.ai/x?#f", {{"k", "v"}}), "https://corvalent.ai/x?k=v#f");
}

}  // namespace
}  // namespace corvalent::net
