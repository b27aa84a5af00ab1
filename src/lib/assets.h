// The embedded asset table and the pure function the custom scheme handler calls.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vantory {

// One file of the console's build output, Brotli-compressed at build time (tools/embed_assets);
// the Windows build uses zlib instead (VANTORY_ASSETS_ZLIB): Debian has no Brotli for mingw-w64.
struct EmbeddedAsset {
  const char* path;              // from the web root, "/index.html", "/assets/index-abc.js"
  const unsigned char* data;     // Brotli (or zlib) stream
  std::size_t size;              // compressed size
  std::size_t original_size;     // decompressed size
};

// The table compiled into the shell, sorted by path (generated source).
std::span<const EmbeddedAsset> embedded_assets();

struct AssetResponse {
  int status = 404;
  std::string content_type;  // empty for 404
  std::string body;          // decompressed bytes
};

// The content type served for `path`, chosen by its extension (application/octet-stream when
// unknown).
std::string content_type_for(std::string_view path);

// Answers one request path ("/", "/index.html", "/assets/x.js?v=1") from `table`: 200 with the
// decompressed bytes, 404 for a path not in the table, 500 when the stored stream is corrupt.
// "/" means "/index.html"; a query or fragment is not part of the path.
AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

}  // namespace vantory
