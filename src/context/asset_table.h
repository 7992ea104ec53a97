// Look-up of local paths in the embedded asset table.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "context/application_context.h"
#include "context/embedded.h"

namespace corvalent::context {

// The MIME type for a key's extension: "text/html" for .html, and the usual
// types of web files; "application/octet-stream" for anything else.
std::string_view mime_type_for(std::string_view key);

// The decompressed asset for a local path: the path, path + ".html",
// path + "/index.html", then "/index.html" (a path without a leading '/' gets
// one; the empty path means "/index.html"). Nothing when none of them is in
// `table` or the stored stream does not decompress to its recorded size.
std::optional<Asset> find_asset(std::span<const StoredAsset> table, std::string_view path);

}  // namespace corvalent::context
