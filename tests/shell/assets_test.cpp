// The asset table: look-up, content types, and the table really embedded in the shell.
#include <map>
#include <gtest/gtest.h>

#ifdef VANTORY_ASSETS_ZLIB
#include <zlib.h>
#else
#include <brotli/encode.h>
#endif

#include <string>
#include <vector>

#include "assets.h"

using namespace vantory;

namespace {

// The EmbeddedAsset rows point into a Packed's path and data, so each Packed must outlive, and not
// be changed under, the table built from it.
struct Packed {
  std::string path;
  std::vector<unsigned char> data;
  size_t original;
};

// The text is compressed with whichever codec this build embeds its assets with. The original size
// is kept for the decoded-length check.
Packed pack(std::string path, const std::string& text) {
#ifdef VANTORY_ASSETS_ZLIB
  // compressBound is zlib's worst-case output size. compress reads n as the room available and
  // writes back the bytes it used.
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(text.size())));
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())), Z_OK);
#else
  // This is Brotli's worst case plus spare room. As with zlib, n goes in as the capacity and comes
  // back as the length written.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n, out.data()));
#endif
  // The buffer is trimmed to the compressed length, so the recorded size excludes the spare bytes.
  out.resize(n);
  return {std::move(path), std::move(out), text.size()};
}

}  // namespace

TEST(AssetTable, AnswersKnownPathsDecompressedAndOthers404) {
  // Sorted by path, as the embedder writes it.
  std::vector<Packed> files = {pack("/assets/app-1a2b.js", "console.log(1)"), pack("/assets/app-1a2b.js.map", "{}"),
                               pack("/img/logo.png", std::string("\x89PNG\r\n\x1a\n", 8)),
                               pack("/index.html", "<!doctype html><title>x</title>")};
  std::vector<EmbeddedAsset> table;
  // The rows hold pointers into files, which therefore must not grow or reallocate while the table
  // is in use.
  for (const auto& f : files) table.push_back({f.path.c_str(), f.data.data(), f.data.size(), f.original});

  struct Row {
    const char* path;
    int status;
    const char* type;
    std::string body;
  };
  // Both "/" and the empty path serve index.html, and a query or fragment is ignored for the
  // look-up. Any other miss is a 404 with an empty type and body.
  const Row rows[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"/index.html?v=2#/login", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/img/logo.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"/assets/app-1a2b", 404, "", ""},     // a prefix of a key is not the key
      {"/index.htm", 404, "", ""},
      {"/assets/../index.html", 404, "", ""},  // no path games: only exact keys
      {"index.html", 404, "", ""},
      {"/zzz.js", 404, "", ""},               // after the last key
      {"", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
  };
  for (const auto& row : rows) {
    auto r = serve_asset(table, row.path);
    EXPECT_EQ(r.status, row.status) << row.path;
    EXPECT_EQ(r.content_type, row.type) << row.path;
    EXPECT_EQ(r.body, row.body) << row.path;
  }
}

TEST(AssetTable, CorruptStreamIs500NotACrash) {
  const unsigned char junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The 8 junk bytes do not decode, so the answer is 500 whatever size is recorded.
  EmbeddedAsset table[] = {{"/index.html", junk, sizeof junk, 100}};
  EXPECT_EQ(serve_asset(table, "/index.html").status, 500);
  // A stream that decodes to a different length than recorded is corrupt too.
  auto p = pack("/index.html", "hello");
  // "hello" decodes to 5 bytes against a recorded 4, so the length check alone turns this into a
  // 500.
  EmbeddedAsset wrong[] = {{"/index.html", p.data.data(), p.data.size(), 4}};
  EXPECT_EQ(serve_asset(wrong, "/index.html").status, 500);
}

TEST(AssetTable, ContentTypesByExtension) {
  // The type comes from the final segment's extension, compared without regard to case. So
  // "/dir.v1/file" has none, and unknown or missing extensions get octet-stream.
  const std::pair<const char*, const char*> rows[] = {
      {"/a.html", "text/html; charset=utf-8"}, {"/a.js", "text/javascript; charset=utf-8"},
      {"/a.MJS", "text/javascript; charset=utf-8"}, {"/a.css", "text/css; charset=utf-8"},
      {"/a.svg", "image/svg+xml"}, {"/a.png", "image/png"}, {"/a.woff2", "font/woff2"},
      {"/a.json", "application/json"}, {"/a.ico", "image/x-icon"},
      {"/noext", "application/octet-stream"}, {"/dir.v1/file", "application/octet-stream"},
      {"/a.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : rows) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(EmbeddedConsole, HoldsTheWholeBuildAndEveryEntryDecodes) {
  auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  bool has_js = false;
  for (size_t i = 0; i < table.size(); ++i) {
    std::string path = table[i].path;
    // EXPECT_LT on neighbouring paths also rules out duplicate keys, since equal paths would fail
    // it.
    if (i > 0) EXPECT_LT(std::string(table[i - 1].path), path) << "the table must stay sorted";
    auto r = serve_asset(table, path);
    EXPECT_EQ(r.status, 200) << path;
    // Every entry decodes to exactly its recorded original size.
    EXPECT_EQ(r.body.size(), table[i].original_size) << path;
    // At least one hashed bundle under /assets/ must end in .js.
    has_js = has_js || (path.rfind("/assets/", 0) == 0 && path.ends_with(".js"));
  }
  EXPECT_TRUE(has_js);
  auto index = serve_asset(table, "/index.html");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<div id=\"app\">"), std::string::npos);
  for (const char* p : {"/img/logo.png", "/privacy.html", "/terms.html", "/icons/vantory-256.png"})
    EXPECT_EQ(serve_asset(table, p).status, 200) << p;
}

// Every answer of the scheme carries the content policy as one header line; a later edit that
// lets inline script or eval in, or drops a directive the console's safety rests on, fails here.
TEST(AssetTable, EveryAnswerCarriesTheContentPolicy) {
  // Both a normal answer and a default, empty one must carry the policy.
  for (const AssetResponse& r : {AssetResponse{200, "text/html; charset=utf-8", "<p>"}, AssetResponse{}}) {
    auto headers = response_headers(r);
    // Built from the header list; if a name repeats, the map keeps its first value.
    std::map<std::string, std::string> by_name(headers.begin(), headers.end());
    const std::string policy = by_name["Content-Security-Policy"];
    EXPECT_EQ(policy.find('\n'), std::string::npos) << policy;
    for (const char* directive : {"default-src 'none';", "script-src 'self';", "connect-src 'self' https:;",
                                  "img-src 'self' data:;", "object-src 'none';", "frame-src 'self';"})
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    // "*" forbids any wildcard source. The "http:" check passes for "https:", because its "s"
    // comes before the colon.
    for (const char* never : {"unsafe-inline", "unsafe-eval", "http:", "*"})
      EXPECT_EQ(policy.find(never), std::string::npos) << never << " in " << policy;
    EXPECT_FALSE(by_name["Content-Type"].empty());
  }
}
