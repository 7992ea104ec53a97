#include "net/url.h"

#include <gtest/gtest.h>

namespace corvalent::net {
namespace {

TEST(FormUrlencoded, SerializerLeavesOnlyTheBareSetUnescaped) {
  EXPECT_EQ(form_urlencode({{"callbackUrl", "/image-agent"}}), "callbackUrl=%2Fimage-agent");
  EXPECT_EQ(form_urlencode({{"a b", "x*y-z._~!"}, {"k", "\xC3\xA9"}}), "a+b=x*y-z._%7E%21&k=%C3%A9");
}

TEST(FormUrlencoded, EveryByteOutsideTheBareSetIsEscaped) {
  const std::string bare = "*-._0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string encoded = form_urlencode({{"k", byte}}).substr(2);
    if (b == ' ') {
      EXPECT_EQ(encoded, "+");
    } else if (bare.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(encoded, byte);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const std::string escaped{'%', kHex[b >> 4], kHex[b & 0x0F]};
      EXPECT_EQ(encoded, escaped) << "byte " << b;
    }
  }
}

TEST(FormUrlencoded, ParserKeepsOrderAndDecodes) {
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

TEST(ParseUrl, GivesTheRawQueryWithoutTheFragment) {
  auto url = parse_url("http://127.0.0.1/cb?ticket=a%20b&nonce=x+y#frag");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->query, "ticket=a%20b&nonce=x+y");
  EXPECT_EQ(parse_url("http://127.0.0.1/")->query, std::nullopt);
}

TEST(AppendQuery, AddsAfterAnExistingQueryAndBeforeTheFragment) {
  EXPECT_EQ(*append_query("https://corvalent.ai/api/auth/desktop/complete", {{"port", "5"}, {"p", "a b"}}),
            "https://corvalent.ai/api/auth/desktop/complete?port=5&p=a+b");
  EXPECT_EQ(*append_query("http://localhost:3000/x?y=1#frag", {{"port", "5"}}),
            "http://localhost:3000/x?y=1&port=5#frag");
  EXPECT_EQ(*append_query("https://corvalent.ai/?q=%2F", {{"callbackUrl", "/a b"}}),
            "https://corvalent.ai/?q=%2F&callbackUrl=%2Fa+b");
  EXPECT_EQ(*append_query("https://corvalent.ai/x?#f", {{"k", "v"}}), "https://corvalent.ai/x?k=v#f");
}

}  // namespace
}  // namespace corvalent::net
