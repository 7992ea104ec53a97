// The built-in application context: configuration, window, permission table
// and the embedded asset table. All of it is fixed when the host is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvalent {

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  std::string url;  // the first page: https://D1/image-agent
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without '-'; empty when none
  std::string build;        // without '+'; empty when none
};

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string package_name;  // "corvalent-desktop"
  std::string authors;
  std::string description;
};

// The origin of pages served from the application's own local address.
inline constexpr std::string_view kLocalOrigin = "corvalent://localhost";

// Commands the shell itself serves to pages (besides the twelve desktop
// commands), by the names the page script uses.
namespace shell_commands {
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";
inline constexpr std::string_view kAppName = "plugin:app|name";
inline constexpr std::string_view kAppVersion = "plugin:app|version";
inline constexpr std::string_view kAppIdentifier = "plugin:app|identifier";
inline constexpr std::string_view kWindowTitle = "plugin:window|title";
inline constexpr std::string_view kWindowInnerSize = "plugin:window|inner_size";
inline constexpr std::string_view kWindowOuterSize = "plugin:window|outer_size";
inline constexpr std::string_view kWindowIsFocused = "plugin:window|is_focused";
inline constexpr std::string_view kWindowScaleFactor = "plugin:window|scale_factor";
inline constexpr std::string_view kOpenerOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kOpenerRevealItemInDir = "plugin:opener|reveal_item_in_dir";
inline constexpr std::string_view kProcessExit = "plugin:process|exit";
inline constexpr std::string_view kProcessRestart = "plugin:process|restart";
}  // namespace shell_commands

class PermissionTable {
 public:
  // True when a page at `origin` (scheme://host[:port], as the Origin header
  // carries it; kLocalOrigin for local pages) in the window labelled
  // `window_label` may call `command`.
  bool allows(std::string_view command, std::string_view window_label, std::string_view origin) const;

  // True when the opener's own URL command may open `url` (its scope).
  bool opener_url_allowed(std::string_view url) const;

  // The allowed command names, sorted.
  std::vector<std::string> allowed_commands() const;

  struct Impl;
  std::shared_ptr<const Impl> impl;
};

struct Asset {
  std::string content;  // decompressed
  std::string mime_type;
};

struct ApplicationContext {
  AppIdentity identity;
  WindowConfig window;
  PackageInfo package;
  std::vector<std::string> bundle_icons;  // paths relative to the configuration folder
  PermissionTable permissions;

  // The default window icon: 32 x 32 pixels of 8-bit RGBA, row by row
  // (4096 bytes). Built-in data; valid for the whole process.
  std::span<const std::uint8_t> default_window_icon_rgba() const;

  // The asset for a local path: the path, path + ".html", path + "/index.html",
  // then "/index.html"; the empty path means "/index.html".
  std::optional<Asset> asset_for_path(std::string_view path) const;
};

// Builds the whole context. Fails only when a built-in value does not parse.
Result<ApplicationContext> build_application_context();

// The built-in permission table, built once and shared by every caller: the
// context's own table and the host's commands that apply the opener's scope
// consult the same one. Thread-safe.
const Result<PermissionTable>& built_in_permission_table();

}  // namespace corvalent
