/*
 * Checks how the data and resource folders are chosen and how channel keys are made and compared.
 * The path functions get the variables and folders as arguments, so the tests need not change the
 * environment.
 */
#include "shell/desktop_paths.h"

#include <gtest/gtest.h>

#include "shell/channel_key.h"

namespace corvalent {
namespace {

TEST(DesktopPaths, AppDataDirFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  // A null pointer stands for an unset variable. An empty or relative XDG value falls back to the
  // home folder, and without a home there is no path at all.
  const Case cases[] = {
      {"/data", "/home/u", "/data/ai.corvalent.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/ai.corvalent.desktop"},
      {"", "/home/u", "/home/u/.local/share/ai.corvalent.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/ai.corvalent.desktop"},
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_data_dir_for(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(DesktopPaths, ResourceDirIsTheBuildFolderOnlyForItsOwnExecutables) {
  EXPECT_EQ(resource_dir_for("/b/build/corvalent-desktop", "/b/build", "/usr/share/cd"), "/b/build");
  EXPECT_EQ(resource_dir_for("/b/build/bench/host", "/b/build", "/usr/share/cd"), "/b/build");
  EXPECT_EQ(resource_dir_for("/usr/bin/corvalent-desktop", "/b/build", "/usr/share/cd"), "/usr/share/cd");
  // This path begins with the characters of /b/build but lies in another folder, so a plain prefix
  // comparison would be wrong.
  EXPECT_EQ(resource_dir_for("/b/build-asan/corvalent-desktop", "/b/build", "/usr/share/cd"), "/usr/share/cd");
  EXPECT_EQ(resource_dir_for("", "/b/build", "/usr/share/cd"), "/usr/share/cd");
}

TEST(ChannelKey, IsFreshHexAndComparedWhole) {
  const auto first = make_channel_key();
  const auto second = make_channel_key();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().size(), 64U);
  EXPECT_EQ(first.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.value(), second.value());

  EXPECT_TRUE(channel_keys_equal(first.value(), first.value()));
  EXPECT_FALSE(channel_keys_equal(first.value(), second.value()));
  // Fails if only the shorter length were compared.
  EXPECT_FALSE(channel_keys_equal(first.value(), first.value().substr(0, 63)));
  EXPECT_FALSE(channel_keys_equal(first.value(), ""));
  // Two empty keys do not match, so a missing key cannot pass as equal to another.
  EXPECT_FALSE(channel_keys_equal("", ""));
}

}  // namespace
}  // namespace corvalent
