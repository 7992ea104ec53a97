#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace corvalent::context {
namespace {

std::optional<std::string> decompress(const StoredAsset& asset) {
  std::string content(asset.size, '\0');
  std::size_t size = content.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(content.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return content;
}

const StoredAsset* find_key(std::span<const StoredAsset> table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const StoredAsset& a) { return a.key == key; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},  {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},     {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = key.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::span<const StoredAsset> table, std::string_view path) {
  std::string base = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  if (base == "/") base = "/index.html";
  const std::string dir = base.ends_with('/') ? base.substr(0, base.size() - 1) : base;
  const std::array<std::string, 4> candidates = {base, base + ".html", dir + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const StoredAsset* asset = find_key(table, key);
    if (asset == nullptr) continue;
    auto content = decompress(*asset);
    if (!content) return std::nullopt;
    return Asset{std::move(*content), std::string(mime_type_for(asset->key))};
  }
  return std::nullopt;
}

}  // namespace corvalent::context
