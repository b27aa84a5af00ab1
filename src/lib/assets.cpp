/*
 * Answers requests for web files compiled into the program in compressed form. serve_asset
 * normalizes the request path and binary-searches the path-sorted table. It decompresses the match
 * with unpack_asset, which uses zlib or Brotli as chosen at build time, and labels it by extension
 * via content_type_for. content_security_policy flattens the embedded policy text into one header
 * value, computed once. response_headers sends that value beside the content type and nosniff.
 */
#include "assets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "text.h"

#ifdef VANTORY_ASSETS_ZLIB
#include <zlib.h>
#else
#include <brotli/decode.h>
#endif

// lib/content_policy.txt, embedded by tools/embed_assets.
extern const char vantory_content_policy[];

namespace vantory {

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  // Only the last path segment is searched for a dot, and the last dot wins: "/v1.2/app" has no
  // extension, and "x.min.js" gives ".js". Lowercasing makes "/A.PNG" match ".png".
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types)
      if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string_view content_security_policy() {
  // The static is built on the first call, which is thread-safe under C++11, and reused
  // afterwards. Each line goes through trim_space, blank results are dropped, and the rest are
  // joined by one space, so lines "a;", "", "b;" become "a; b;".
  static const std::string joined = [] {
    std::string out;
    std::string_view text = vantory_content_policy;
    while (!text.empty()) {
      // For the last line, npos makes substr take the rest of the text, and the text then becomes
      // empty, ending the loop.
      auto end = text.find('\n');
      std::string_view line = trim_space(text.substr(0, end));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line.empty()) continue;
      if (!out.empty()) out += ' ';
      out += line;
    }
    return out;
  }();
  return joined;
}

std::vector<std::pair<std::string, std::string>> response_headers(const AssetResponse& response) {
  return {{"Content-Type", response.content_type.empty() ? "text/plain; charset=utf-8" : response.content_type},
          {"Content-Security-Policy", std::string(content_security_policy())},
          {"X-Content-Type-Options", "nosniff"}};
}

AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // "/assets/x.js?v=1" becomes "/assets/x.js"; a bare "?v=1" becomes empty and is then served as
  // "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  // lower_bound needs the table sorted by this same byte order; the equality test then rejects the
  // next larger path it lands on.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  // An empty AssetResponse is the 404, with empty type and body.
  if (it == table.end() || std::string_view(it->path) != path) return {};

  auto body = unpack_asset(*it);
  if (!body) return {500, "text/plain; charset=utf-8", "corrupt embedded asset"};
  return {200, content_type_for(path), std::move(*body)};
}

std::optional<std::string> unpack_asset(const EmbeddedAsset& asset) {
  // The buffer is pre-sized from the recorded size. Both decoders take out_size as the capacity
  // and return the bytes written, so a stream that decodes to any other length fails the size
  // check below.
  std::string out(asset.original_size, '\0');
#ifdef VANTORY_ASSETS_ZLIB
  uLongf out_size = static_cast<uLongf>(out.size());
  bool ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size, asset.data, static_cast<uLong>(asset.size)) == Z_OK;
#else
  std::size_t out_size = out.size();
  bool ok = BrotliDecoderDecompress(asset.size, asset.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) ==
            BROTLI_DECODER_RESULT_SUCCESS;
#endif
  if (!ok || out_size != asset.original_size) return std::nullopt;
  return out;
}

}  // namespace vantory
