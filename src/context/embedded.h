// The built-in data that the build embeds from app-config/, the shell's own
// manifests and the front-end folder (see tools/embed_context.cpp). All views
// point at static storage and stay valid for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvalent::context {

struct EmbeddedText {
  std::string_view name;  // the source file's name, for error messages
  std::string_view text;
};

struct StoredAsset {
  std::string_view key;                   // "/index.html"
  std::span<const std::uint8_t> brotli;   // the content as a Brotli stream
  std::size_t size = 0;                   // the decompressed size
};

inline constexpr std::size_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

// The configuration file's text, unexpanded ("{D1}" and "{D2}" still in it).
std::string_view embedded_configuration();

// Every permission manifest: the application's own and the shell's.
std::span<const EmbeddedText> embedded_manifests();

// Every capability file, unexpanded.
std::span<const EmbeddedText> embedded_capabilities();

// The front-end folder's files, sorted by key.
std::span<const StoredAsset> embedded_assets();

// The 32 x 32 icon of the configuration's icon list as RGBA.
std::span<const std::uint8_t, kWindowIconBytes> embedded_window_icon_rgba();

}  // namespace corvalent::context
