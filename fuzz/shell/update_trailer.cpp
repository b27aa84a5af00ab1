// The signature trailer as a downloaded installer ends: any bytes read as a file's last bytes,
// through the parser and the whole signature rule of a keyed build (our own Ed25519 verifier
// included, the one the Windows program runs), and the version texts it compares.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ed25519.h"
#include "signature.h"

namespace up = vantory::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = up::parse_trailer(bytes);
  if (parsed.kind == up::ParsedTrailer::Ok) {
    if (!up::is_version_text(parsed.trailer.version)) __builtin_trap();
    if (size < up::kTrailerSize) __builtin_trap();
    // A key from the input: whatever it is, the verifier answers without crashing, and a
    // signature it accepts is one OpenSSL accepts too.
    up::PublicKey key{};
    for (std::size_t i = 0; i < key.size() && i < size; ++i) key[i] = data[i];
    const up::Sha256Digest body = up::sha256_bytes({data, size});
    const auto message = up::signed_message(parsed.trailer.head, body);
    if (up::ed25519_verify_rfc8032(key, message, parsed.trailer.signature) !=
        up::ed25519_verify(key, message, parsed.trailer.signature))
      __builtin_trap();
  }
  // A key whose private half was thrown away when it was made: no input is signed by it.
  static const up::Trust trust{{up::PublicKey{0xea, 0x4d, 0x95, 0x30, 0xcc, 0xcd, 0x91, 0x0f, 0xdc, 0xd9, 0xda,
                                              0x9f, 0x2e, 0x64, 0x80, 0x6d, 0x15, 0xa2, 0x66, 0x27, 0x87, 0x84,
                                              0xb8, 0x31, 0x55, 0x6a, 0xe2, 0x32, 0xec, 0xc6, 0xcf, 0xff}},
                               "5.2.3"};
  const std::size_t cut = size > up::kTrailerSize ? size - up::kTrailerSize : 0;
  if (!up::signature_failure(bytes.substr(cut), up::sha256_bytes({data, cut}), trust)) __builtin_trap();
  // Versions: a total order that agrees with itself both ways.
  const std::string_view a = bytes.substr(0, size / 2), b = bytes.substr(size / 2);
  if (up::compare_versions(a, b) != -up::compare_versions(b, a)) __builtin_trap();
  return 0;
}
