/*
 * Checks the values built into the application context and the parsers behind them. The context
 * tests build the real context and compare its identity, window, package and icon, while the
 * others give the domain expansion, the version parser and the configuration parser small texts,
 * valid and invalid.
 */
#include "context/configuration.h"

#include <gtest/gtest.h>

#include "context/application_context.h"

namespace corvalent::context {
namespace {

// The domain comes from a build definition, so the expected window address follows the build
// instead of a fixed name.
const std::string kD1 = CORVALENT_D1;

TEST(ApplicationContext, CarriesTheIdentityWindowAndPackage) {
  auto context = build_application_context();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->identity.product_name, "Corvalent Desktop");
  EXPECT_EQ(context->identity.version, "0.1.0");
  EXPECT_EQ(context->identity.identifier, "ai.corvalent.desktop");

  const WindowConfig& window = context->window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Corvalent Desktop");
  EXPECT_EQ(window.url, "https://" + kD1 + "/image-agent");
  EXPECT_EQ(window.width, 1360);
  EXPECT_EQ(window.height, 880);
  EXPECT_EQ(window.min_width, 1024);
  EXPECT_EQ(window.min_height, 700);

  EXPECT_EQ(context->package.name, "Corvalent Desktop");
  EXPECT_EQ(context->package.package_name, "corvalent-desktop");
  EXPECT_EQ(context->package.version.major, 0u);
  EXPECT_EQ(context->package.version.minor, 1u);
  EXPECT_EQ(context->package.version.patch, 0u);
  EXPECT_FALSE(context->package.authors.empty());
  EXPECT_FALSE(context->package.description.empty());

  const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                          "icons/icon.icns", "icons/icon.ico"};
  EXPECT_EQ(context->bundle_icons, icons);
}

TEST(ApplicationContext, WindowIconIsThe32PixelImageAsRgba) {
  auto context = build_application_context();
  ASSERT_TRUE(context.ok()) << context.error();
  const auto rgba = context->default_window_icon_rgba();
  // 32 by 32 pixels of four bytes each make 4096.
  ASSERT_EQ(rgba.size(), 4096u);
  // Pixels lie row by row with alpha as the fourth byte, so (16, 16) reads index (16 * 32 + 16) *
  // 4 + 3 = 2115.
  const auto alpha = [&](std::size_t x, std::size_t y) { return rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "the corners are transparent";
  EXPECT_EQ(alpha(16, 16), 255) << "the middle is opaque";
}

TEST(ExpandDomains, ReplacesEveryPlaceholder) {
  // {D1} stands twice in the text, so replacing only its first occurrence would fail.
  EXPECT_EQ(expand_domains("https://{D1}/* https://*.{D1}/* {D2}", "a.example", "b.example"),
            "https://a.example/* https://*.a.example/* b.example");
}

TEST(SemanticVersion, ParsesValidAndRefusesInvalidTexts) {
  auto full = parse_semantic_version("1.22.333-beta.1+build.7");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->major, 1u);
  EXPECT_EQ(full->minor, 22u);
  EXPECT_EQ(full->patch, 333u);
  EXPECT_EQ(full->pre_release, "beta.1");
  EXPECT_EQ(full->build, "build.7");
  // Covers missing, extra and empty parts, a leading zero, a letter, a suffix sign with nothing
  // after it, and a leading plus or v.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.x", "0.1.0-", "0.1.0+", "+0.1.0", "0..1", "v0.1.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

TEST(ParseConfiguration, FailsOnAWindowUrlThatDoesNotParseOrAMissingValue) {
  const std::string window =
      R"({"label": "main", "title": "T", "url": "URL", "width": 1, "height": 1, "minWidth": 1, "minHeight": 1})";
  const auto config = [&](const std::string& url, const std::string& version) {
    std::string w = window;
    // The search is case-sensitive, so it skips the lower-case key and finds the placeholder
    // value.
    w.replace(w.find("URL"), 3, url);
    return R"({"identity": {"productName": "P", "version": ")" + version +
           R"(", "identifier": "i"}, "package": {"name": "p", "authors": "a", "description": "d"},
               "windows": [)" + w + R"(], "build": {"frontendFolder": "f"}, "globalScriptInterface": true,
               "icons": []})";
  };
  // The accepted text comes first: it proves the template sound, so each of the next two fails
  // through its one changed value. "0.1" fails for want of a patch number.
  EXPECT_TRUE(parse_configuration(config("https://example.com/x", "0.1.0")).ok());
  EXPECT_FALSE(parse_configuration(config("not a url", "0.1.0")).ok());
  EXPECT_FALSE(parse_configuration(config("https://example.com/x", "0.1")).ok());
  EXPECT_FALSE(parse_configuration("{}").ok());
  EXPECT_FALSE(parse_configuration("not json").ok());
}

}  // namespace
}  // namespace corvalent::context
