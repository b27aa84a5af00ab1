/*
 * Signs and checks the 128-byte trailer at the end of an installer. parse_trailer turns the file's
 * last bytes into a Trailer, or reports None or Malformed. signature_failure rebuilds the 96-byte
 * message from the trailer's first 64 bytes and the body digest, accepts it only when a trusted
 * key with the same key id verifies the signature, and then requires the signed version to be
 * newer than the running one. make_trailer (not on Windows) writes the same layout, signs it with
 * a PEM Ed25519 key and places the signature at byte 64. Writer and reader share the offset
 * constants and signed_message, so the two stay in step.
 */
#include "signature.h"

#include "ed25519.h"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

namespace vantory::updater {

namespace {

// Little-endian: the format value 1 becomes the bytes 01 00 00 00, the order the trailer layout
// prescribes.
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Reads p[3] first and shifts it upward, so p[0] ends up lowest; this is the inverse of put_u32.
std::uint32_t get_u32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Offsets inside the trailer. The version field runs from 28 to 28 + 36 = 64, which is exactly
// where the signature starts, so the signed head (bytes 0..63) holds the marker, the format, the
// key id and the version.
constexpr std::size_t kKeyIdAt = 20, kVersionAt = 28, kVersionSize = 36, kSignatureAt = 64;

// Dotted numbers, each parsed; nullopt when the text is not a version.
std::optional<std::vector<std::uint32_t>> version_parts(std::string_view v) {
  // Traces "5.2.4" as {5, 2, 4}. The empty text, "5..2", "5." and ".5" all reach a round with no
  // digits and give nullopt.
  std::vector<std::uint32_t> parts;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    std::uint32_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      // Nine digits at most keep n below 1,000,000,000, well inside uint32_t, so the multiply
      // cannot overflow.
      if (++digits > 9) return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(v[i++] - '0');
    }
    if (digits == 0) return std::nullopt;
    parts.push_back(n);
    // A fifth number is refused, so "1.2.3.4.5" is not a version.
    if (parts.size() > 4) return std::nullopt;
    if (i == v.size()) return parts;
    if (v[i++] != '.') return std::nullopt;
  }
}

}  // namespace

bool is_version_text(std::string_view v) { return version_parts(v).has_value(); }

int compare_versions(std::string_view a, std::string_view b) {
  // Text that is not a version becomes an empty list and is padded to zeros, so it compares like
  // "0". Padding also makes "1.2" equal "1.2.0", and because parts are compared as numbers, "1.10"
  // is newer than "1.9".
  auto pa = version_parts(a).value_or(std::vector<std::uint32_t>{});
  auto pb = version_parts(b).value_or(std::vector<std::uint32_t>{});
  const std::size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

// In a development build the key span is empty, so Trust.keys is empty and signature_failure
// checks nothing.
Trust builtin_trust(std::string version) {
  auto keys = builtin_update_keys();
  return {std::vector<PublicKey>(keys.begin(), keys.end()), std::move(version)};
}

// The key id is the first 8 of the 32 SHA-256 bytes of the raw public key.
KeyId key_id(const PublicKey& key) {
  const Sha256Digest d = sha256_bytes(key);
  KeyId id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

// Keeps only the last 128 bytes. A tail that is shorter, or that does not start with the marker,
// is None, unless the marker appears somewhere inside it, which marks a trailer that was cut
// short.
ParsedTrailer parse_trailer(std::string_view tail) {
  ParsedTrailer out;
  if (tail.size() > kTrailerSize) tail = tail.substr(tail.size() - kTrailerSize);
  if (tail.size() < kTrailerSize || tail.substr(0, kTrailerMarker.size()) != kTrailerMarker) {
    // A marker further on is a trailer cut short: damaged, not absent.
    if (tail.find(kTrailerMarker) != std::string_view::npos) out.kind = ParsedTrailer::Malformed;
    return out;
  }
  // Set here so that every early return below reports Malformed, and only a trailer that passes
  // all the checks becomes Ok.
  out.kind = ParsedTrailer::Malformed;
  const auto* b = reinterpret_cast<const unsigned char*>(tail.data());
  if (get_u32(b + kTrailerMarker.size()) != kTrailerFormat) return out;
  // The version, then NUL bytes only: one reading of the field, whoever reads it.
  const std::string_view field = tail.substr(kVersionAt, kVersionSize);
  // Without a NUL, find gives npos and min clamps the length to the 36-byte field.
  const std::string_view version = field.substr(0, std::min(field.find('\0'), field.size()));
  // Any non-NUL byte after the first NUL makes the trailer malformed (for example "5.2", NUL,
  // "x"), so no reader can take extra text from the field.
  if (field.find_first_not_of('\0', version.size()) != std::string_view::npos) return out;
  if (!is_version_text(version)) return out;
  Trailer& t = out.trailer;
  // head is the raw first 64 bytes, the same bytes make_trailer signed, so verification uses the
  // file's own bytes rather than a re-encoding.
  std::copy_n(b, t.head.size(), t.head.begin());
  std::copy_n(b + kKeyIdAt, t.key_id.size(), t.key_id.begin());
  t.version = std::string(version);
  std::copy_n(b + kSignatureAt, t.signature.size(), t.signature.begin());
  out.kind = ParsedTrailer::Ok;
  return out;
}

// The message is the 64 head bytes followed by the 32-byte body digest, 96 bytes in all.
std::array<unsigned char, 96> signed_message(const std::array<unsigned char, 64>& head, const Sha256Digest& body) {
  std::array<unsigned char, 96> m{};
  std::copy(head.begin(), head.end(), m.begin());
  std::copy(body.begin(), body.end(), m.begin() + 64);
  return m;
}

std::optional<std::string> signature_failure(std::string_view tail, const Sha256Digest& body, const Trust& trust) {
  // With no keys, even an unsigned file passes.
  if (trust.keys.empty()) return std::nullopt;
  const ParsedTrailer parsed = parse_trailer(tail);
  if (parsed.kind == ParsedTrailer::None) return std::string(kUnsigned);
  if (parsed.kind == ParsedTrailer::Malformed) return std::string(kBadSignature);
  const Trailer& t = parsed.trailer;
  const auto message = signed_message(t.head, body);
  // The key id picks out the candidate keys and Ed25519 verification decides. While two keys are
  // being rotated, a signature by either one is accepted.
  const bool signed_by_ours = std::any_of(trust.keys.begin(), trust.keys.end(), [&](const PublicKey& k) {
    return key_id(k) == t.key_id && ed25519_verify(k, message, t.signature);
  });
  if (!signed_by_ours) return std::string(kBadSignature);
  // Only what the signature covers is believed: a server that was taken over cannot bring back an
  // older signed build with a known hole.
  if (compare_versions(t.version, trust.version) <= 0) return std::string(kNotNewer);
  return std::nullopt;
}

#ifdef _WIN32
// On Windows verification uses the RFC 8032 routine from ed25519.h instead of OpenSSL.
bool ed25519_verify(const PublicKey& key, std::span<const unsigned char> message, const Signature& signature) {
  return ed25519_verify_rfc8032(key, message, signature);
}
#else
// Ed25519 in OpenSSL is one-shot: DigestVerifyInit with no digest, then a single DigestVerify over
// the whole message. Any failure to build the key or the context counts as an invalid signature.
bool ed25519_verify(const PublicKey& key, std::span<const unsigned char> message, const Signature& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

namespace {
// Takes the earliest queued OpenSSL error, then clears the queue so that a later failure does not
// report an old reason.
std::string openssl_error(const char* what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e != 0 ? std::string(": ") + buf : std::string());
}
}  // namespace

Result<std::string> make_trailer(std::string_view pem, std::string_view version, const Sha256Digest& body) {
  using R = Result<std::string>;
  // The size check is needed because valid version text can be longer than the field: four
  // nine-digit numbers and three dots make 39 bytes, more than 36.
  if (!is_version_text(version) || version.size() > kVersionSize)
    return R::fail("the version '" + std::string(version) + "' is not a version");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!pkey) return R::fail(openssl_error("the signing key is not a PEM private key"));
  if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return R::fail("the signing key is not an Ed25519 key");
  PublicKey pub{};
  std::size_t pub_len = pub.size();
  // The public key is derived from the private key, so the key id written here matches the one the
  // verifier computes from its built-in public key.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size())
    return R::fail(openssl_error("the signing key's public half"));

  // The trailer starts as all NUL bytes, so the version padding and any unused bytes are zero, as
  // parse_trailer requires.
  std::string trailer(kTrailerSize, '\0');
  auto* b = reinterpret_cast<unsigned char*>(trailer.data());
  std::memcpy(b, kTrailerMarker.data(), kTrailerMarker.size());
  put_u32(b + kTrailerMarker.size(), kTrailerFormat);
  const KeyId id = key_id(pub);
  std::memcpy(b + kKeyIdAt, id.data(), id.size());
  std::memcpy(b + kVersionAt, version.data(), version.size());
  std::array<unsigned char, 64> head{};
  // The head is copied only after the marker, format, key id and version are in place, and before
  // the signature is written, so the signed bytes are the final bytes 0..63.
  std::copy_n(b, head.size(), head.begin());
  const auto message = signed_message(head, body);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // sig_len goes in as the buffer size and comes back as the written length, which must be exactly
  // 64.
  std::size_t sig_len = 64;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), b + kSignatureAt, &sig_len, message.data(), message.size()) != 1 || sig_len != 64)
    return R::fail(openssl_error("signing failed"));
  // EVP_DigestSign wrote the signature directly at offset 64 of this string.
  return trailer;
}
#endif

}  // namespace vantory::updater
