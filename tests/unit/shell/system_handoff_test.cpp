/*
 * Checks the refusals that a URL or path can meet before it reaches the desktop. The permission
 * table rules on the URL's scheme, a separate check turns down text with a NUL byte, and the
 * launch step repeats the NUL check for itself. A refusal is an error text, and an empty optional
 * means the value may pass.
 */
#include "shell/system_handoff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/gtk_app_handle.h"

namespace corvalent {
namespace {

using namespace std::string_literals;

TEST(OpenerScope, RefusesWhatTheOpenerMayNotOpen) {
  const auto& permissions = built_in_permission_table();
  ASSERT_TRUE(permissions.ok()) << permissions.error();
  struct Case {
    std::string url;
    std::optional<std::string> refusal;
  };
  // The last URL starts with an allowed https prefix, yet is refused with the NUL message instead
  // of the scope one. Its s suffix keeps the bytes after \0, which a plain literal would drop.
  const std::vector<Case> cases = {
      {"https://example.test/a?b#c", std::nullopt},
      {"http://example.test/", std::nullopt},
      {"mailto:a@example.test", std::nullopt},
      {"tel:+15550100", std::nullopt},
      {"file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
      {"smb://attacker.example/share", "Not allowed to open url smb://attacker.example/share"},
      {"https://example.test/\0file:///etc/passwd"s,
       "invalid args `url` for command `open`: the text holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_refusal(*permissions, "open", c.url), c.refusal);
  }
}

TEST(OpenerScope, ANulByteIsRefusedWhereverItSits) {
  // Without the s suffix "\0" would become the empty string, which is accepted below.
  for (const std::string& value : {"\0"s, "/home/u/file.txt\0/x"s, "\0/home"s, "/home\0"s}) {
    EXPECT_EQ(nul_byte_refusal("reveal", "path", value),
              "invalid args `path` for command `reveal`: the text holds a NUL byte");
  }
  EXPECT_EQ(nul_byte_refusal("reveal", "path", "/home/u/file.txt"), std::nullopt);
  EXPECT_EQ(nul_byte_refusal("reveal", "path", ""), std::nullopt);
}

// The last step before GLib: it would read only up to the NUL.
TEST(OpenerScope, TheSystemIsNeverHandedAUrlWithANulByte) {
  EXPECT_EQ(launch_default_for_uri("corvalent-no-such-scheme:x\0https://example.test/"s),
            std::optional<std::string>("the URL holds a NUL byte"));
}

}  // namespace
}  // namespace corvalent
