// The embedded asset table and the pure function the custom scheme handler calls.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The decompressed bytes of `asset`; nullopt when its stream is corrupt or not of its stated size.
std::optional<std::string> unpack_asset(const EmbeddedAsset& asset);

struct AssetResponse {
  int status = 404;
  std::string content_type;  // empty for 404
  std::string body;          // decompressed bytes
};

// The content type served for `path`, chosen by its extension (application/octet-stream when
// unknown).
std::string content_type_for(std::string_view path);

// The Content-Security-Policy every response of the app origin carries, on both systems: scripts
// and style sheets of the app origin only, no inline script, no eval, connections to the app
// origin and over HTTPS, images of the app origin and data:, no objects, no frames of other
// origins (lib/content_policy.txt, one directive a line, joined here into one header value).
std::string_view content_security_policy();

// The headers of `response` as the platform's scheme handler sends them (name, value):
// its content type and the content policy.
std::vector<std::pair<std::string, std::string>> response_headers(const AssetResponse& response);

// Answers one request path ("/", "/index.html", "/assets/x.js?v=1") from `table`: 200 with the
// decompressed bytes, 404 for a path not in the table, 500 when the stored stream is corrupt.
// "/" means "/index.html"; a query or fragment is not part of the path.
AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

}  // namespace vantory
