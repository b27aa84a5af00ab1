// The publisher's signature on an installer: a trailer appended to the file, which the installer
// formats ignore (makeself reads its own recorded sizes, NSIS its own recorded length).
//
// The trailer is the file's last 128 bytes:
//   0   16  marker "VantorySignature"
//   16   4  format, little-endian, 1
//   20   8  key id: the first 8 bytes of the SHA-256 of the signing key's raw public key
//   28  36  the installer's own version ("5.2.4"), ASCII, padded with NUL bytes
//   64  64  Ed25519 signature over bytes 0..63 of the trailer followed by the SHA-256 of every
//           byte of the file before the trailer
// A build that carries public keys starts only installers signed by one of them whose version is
// newer than its own; a build without one is a development build and checks no signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace vantory::updater {

using vantory::Result;

inline constexpr std::size_t kTrailerSize = 128;
inline constexpr std::string_view kTrailerMarker = "VantorySignature";
inline constexpr std::uint32_t kTrailerFormat = 1;

using PublicKey = std::array<unsigned char, 32>;
using KeyId = std::array<unsigned char, 8>;
using Sha256Digest = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

inline constexpr std::string_view kUnsigned = "安装包未签名";
inline constexpr std::string_view kBadSignature = "安装包签名无效";
inline constexpr std::string_view kNotNewer = "安装包版本不高于当前版本";

// The public keys built into this program (VANTORY_UPDATE_PUBLIC_KEY at build time): none in a
// development build, two while a key is being rotated.
std::span<const PublicKey> builtin_update_keys();

// What a program trusts when it judges an installer.
struct Trust {
  std::vector<PublicKey> keys;  // empty: a development build, no signature is checked
  std::string version;          // the running program's, "5.2.3"
};
Trust builtin_trust(std::string version);

struct Trailer {
  std::array<unsigned char, 64> head{};  // the trailer's signed first 64 bytes
  KeyId key_id{};
  std::string version;
  Signature signature{};
};

// Reads a trailer from the file's last bytes (`tail`, at most kTrailerSize of them; fewer when
// the file is shorter). None: the file carries no trailer; Malformed: it ends in the marker but
// the rest is not a trailer this program understands.
struct ParsedTrailer {
  enum Kind { None, Malformed, Ok } kind = None;
  Trailer trailer;
};
ParsedTrailer parse_trailer(std::string_view tail);

// "1.2.3" style: one to four dot-separated numbers of at most nine digits each.
bool is_version_text(std::string_view v);
// <0, 0, >0 as a is older than, the same as, newer than b; missing parts count as 0.
int compare_versions(std::string_view a, std::string_view b);

KeyId key_id(const PublicKey& key);
Sha256Digest sha256_bytes(std::span<const unsigned char> data);
bool ed25519_verify(const PublicKey& key, std::span<const unsigned char> message, const Signature& signature);

// The message the signature covers.
std::array<unsigned char, 96> signed_message(const std::array<unsigned char, 64>& head, const Sha256Digest& body);

// The signature rule over a file's scan (`tail`: its last bytes; `body`: the SHA-256 of all bytes
// before them): nothing when `trust` has no key, or when the trailer is signed by one of its keys
// and names a version newer than the running one; else the command's message.
std::optional<std::string> signature_failure(std::string_view tail, const Sha256Digest& body, const Trust& trust);

#ifndef _WIN32
// The trailer for a file whose bytes so far have the SHA-256 `body`, signed with the Ed25519
// private key in `pem` (what scripts/package appends). Fails with OpenSSL's or our reason.
Result<std::string> make_trailer(std::string_view pem, std::string_view version, const Sha256Digest& body);
#endif

}  // namespace vantory::updater
