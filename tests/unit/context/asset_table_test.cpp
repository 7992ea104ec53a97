/*
 * Checks the embedded fallback page and the rules that turn a path into a stored asset. The
 * FallbackPage tests use the real application context and table, while the AssetLookUp tests
 * compress small texts with Brotli into a table of their own and call find_asset on it directly.
 */
#include "context/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvalent::context {
namespace {

std::string read_source_file(const std::string& relative) {
  // A file that cannot be opened yields an empty text, so the comparison with the page fails.
  std::ifstream in(std::string(CORVALENT_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FallbackPage, IsTheSmallStaticCard) {
  auto context = build_application_context();
  ASSERT_TRUE(context.ok()) << context.error();
  const auto page = context->asset_for_path("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  // Sizes count bytes, so the ellipsis in the text below takes three of the 919.
  EXPECT_EQ(page->content.size(), 919u);
  EXPECT_EQ(page->content, read_source_file("fallback-ui/index.html"));
  EXPECT_NE(page->content.find("<p>Connecting to Corvalent Web Studio\xE2\x80\xA6</p>"), std::string::npos);
  EXPECT_NE(page->content.find("<html lang=\"en\">"), std::string::npos);
  for (const char* absent : {"<script", "<img", "<link", "<form"}) {
    EXPECT_EQ(page->content.find(absent), std::string::npos) << absent;
  }
}

TEST(FallbackPage, IsStoredCompressed) {
  const auto assets = embedded_assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].key, "/index.html");
  EXPECT_EQ(assets[0].size, 919u);
  // Less than half of the 919 bytes, which a page stored uncompressed could not meet.
  EXPECT_LT(assets[0].brotli.size(), 450u);
}

TEST(FallbackPage, AnswersEveryLocalPath) {
  auto context = build_application_context();
  ASSERT_TRUE(context.ok()) << context.error();
  for (const char* path : {"/", "/index.html", "/index", "/missing/page", "", "missing"}) {
    const auto page = context->asset_for_path(path);
    ASSERT_TRUE(page.has_value()) << path;
    EXPECT_EQ(page->content.size(), 919u) << path;
  }
}

class AssetLookUp : public ::testing::Test {
 protected:
  void add(std::string key, const std::string& content) {
    std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    auto& stored = streams_.emplace_back(size, 0);
    // The encoder reads size as the room available and overwrites it with the length written, so
    // the table entry leaves out the spare bytes at the end.
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size, stored.data()));
    keys_.push_back(std::move(key));
    table_.push_back({keys_.back(), {stored.data(), size}, content.size()});
  }

  // A deque leaves its elements in place when it grows, so what table entries refer to in earlier
  // streams and keys stays valid; short strings in a growing vector would move.
  std::deque<std::vector<std::uint8_t>> streams_;
  std::deque<std::string> keys_;
  std::vector<StoredAsset> table_;
};

TEST_F(AssetLookUp, TriesThePathThenHtmlThenIndexThenTheRootIndex) {
  add("/a", "exact a");
  add("/a.html", "a.html");
  add("/b.html", "b.html");
  add("/c/index.html", "c index");
  add("/index.html", "root");
  add("/site.css", "css");
  const struct {
    const char* path;
    const char* content;
    const char* mime;
  } cases[] = {
      {"/a", "exact a", "application/octet-stream"},
      {"/b", "b.html", "text/html"},
      {"/c", "c index", "text/html"},
      {"/c/", "c index", "text/html"},
      {"/nothing", "root", "text/html"},
      {"", "root", "text/html"},
      {"/", "root", "text/html"},
      {"site.css", "css", "text/css"},
  };
  for (const auto& c : cases) {
    const auto asset = find_asset(table_, c.path);
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ(asset->content, c.content) << c.path;
    EXPECT_EQ(asset->mime_type, c.mime) << c.path;
  }
}

TEST_F(AssetLookUp, NothingWithoutARootIndexOrWithABrokenStream) {
  add("/a.html", "a");
  EXPECT_FALSE(find_asset(table_, "/b").has_value());
  // Shows that the entry works before its size is changed, so the last failure can only come from
  // that change.
  EXPECT_TRUE(find_asset(table_, "/a").has_value());
  table_[0].size = 2;  // the recorded size no longer matches the stream
  EXPECT_FALSE(find_asset(table_, "/a").has_value());
}

}  // namespace
}  // namespace corvalent::context
