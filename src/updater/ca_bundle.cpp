#include "ca_bundle.h"

#include <string>

#include "assets.h"

// The bundle as the build embedded it (tools/embed_assets blob), compressed as the console is.
extern const vantory::EmbeddedAsset vantory_ca_bundle;

namespace vantory::updater {

std::string_view builtin_root_certificates() {
  // Unpacked once, at the first download: no root is trusted should the stream be corrupt.
  static const std::string roots = unpack_asset(vantory_ca_bundle).value_or(std::string());
  return roots;
}

}  // namespace vantory::updater
