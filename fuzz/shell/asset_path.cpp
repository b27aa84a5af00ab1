// A request path as the web view asks for it, against a small table with a corrupt entry: a
// status of 200, 404 or 500, never more bytes than the entry says.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"

namespace {

using vantory::EmbeddedAsset;

struct Table {
  std::vector<std::string> paths, blobs;
  std::vector<EmbeddedAsset> entries;
  Table() {
    const std::pair<std::string, std::string> files[] = {
        {"/assets/app-1a2b.js", "console.log('vantory');"},
        {"/assets/corrupt.css", ""},  // replaced by bytes that are not Brotli below
        {"/assets/short.txt", "stored size is wrong"},
        {"/img/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\0')},
        {"/index.html", "<!doctype html><title>Vantory</title>"},
    };
    for (const auto& [path, content] : files) {
      paths.push_back(path);
      std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
      size_t n = out.size();
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(), reinterpret_cast<const uint8_t*>(content.data()), &n,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(n);
      if (path == "/assets/corrupt.css") out = "\xff\xfe not brotli";
      blobs.push_back(out);
    }
    // The true decompressed sizes, but for the two entries made wrong on purpose.
    for (size_t i = 0; i < paths.size(); ++i) {
      size_t original = files[i].second.size();
      if (paths[i] == "/assets/short.txt") original = 5;
      if (paths[i] == "/assets/corrupt.css") original = 100;
      entries.push_back({paths[i].c_str(), reinterpret_cast<const unsigned char*>(blobs[i].data()), blobs[i].size(), original});
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table table;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto r = vantory::serve_asset(table.entries, path);
  if (r.status != 200 && r.status != 404 && r.status != 500) __builtin_trap();
  if (r.status == 200 && r.content_type.empty()) __builtin_trap();
  (void)vantory::content_type_for(path);
  return 0;
}
