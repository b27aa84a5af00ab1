// Ed25519 signature verification (RFC 8032, 5.1), written from the RFC for the Windows program:
// Windows' BCrypt has no Ed25519 and Debian has no OpenSSL for mingw. The Linux program verifies
// with OpenSSL; the Linux test suite checks this code against OpenSSL (the RFC's vectors, many
// random signatures and corrupted ones), so both programs judge a trailer alike.
//
// Verification handles public data only (key, message, signature), so nothing here needs to run
// in constant time; plain double-and-add and the complete addition formula keep it short.
#include "ed25519.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace vantory::updater {

namespace {

// An element of GF(2^255 - 19): sixteen signed limbs of 16 bits, little-endian, not necessarily
// reduced. 2^256 = 38 (mod p) folds the carry out of the top limb back into the bottom one.
using Fe = std::array<std::int64_t, 16>;

void carry(Fe& a) {
  for (int i = 0; i < 16; ++i) {
    const std::int64_t c = a[i] >> 16;  // floor division: C++20 shifts negative values arithmetically
    a[i] -= c * 65536;
    if (i < 15)
      a[i + 1] += c;
    else
      a[0] += 38 * c;
  }
}

Fe fe(std::int64_t v) {
  Fe r{};
  r[0] = v;
  carry(r);
  return r;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] + b[i];
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] - b[i];
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  std::int64_t t[31] = {};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  for (int i = 16; i < 31; ++i) t[i - 16] += 38 * t[i];
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = t[i];
  carry(r);
  carry(r);
  return r;
}

// a^e, e given as 32 little-endian bytes.
Fe pow(const Fe& a, const std::uint8_t* e) {
  Fe r = fe(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// Exponents as little-endian bytes: p - 2 (inverse), (p - 5) / 8 (square root), (p - 1) / 4.
struct Exponent {
  std::uint8_t b[32];
  constexpr Exponent(std::uint8_t low, std::uint8_t high) : b{} {
    b[0] = low;
    for (int i = 1; i < 31; ++i) b[i] = 0xff;
    b[31] = high;
  }
};
constexpr Exponent kPMinus2{0xeb, 0x7f}, kSqrtExp{0xfd, 0x0f}, kSqrtM1Exp{0xfb, 0x1f};

Fe inv(const Fe& a) { return pow(a, kPMinus2.b); }

// The canonical 32-byte encoding (fully reduced below p).
std::array<std::uint8_t, 32> pack(Fe a) {
  // Carry until every limb lies in [0, 2^16): the value is then below 2^256 = 2p + 38.
  auto normal = [](const Fe& x) {
    for (auto limb : x)
      if (limb < 0 || limb > 0xffff) return false;
    return true;
  };
  for (int pass = 0; pass < 8 && !normal(a); ++pass) carry(a);
  constexpr std::int64_t p_limb[16] = {0xffed, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
                                       0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x7fff};
  for (int round = 0; round < 2; ++round) {
    bool at_least_p = true;  // compared from the top limb down
    for (int i = 15; i >= 0; --i) {
      if (a[i] != p_limb[i]) {
        at_least_p = a[i] > p_limb[i];
        break;
      }
    }
    if (!at_least_p) break;
    std::int64_t borrow = 0;
    for (int i = 0; i < 16; ++i) {
      std::int64_t d = a[i] - p_limb[i] - borrow;
      borrow = d < 0;
      a[i] = d + (borrow ? 65536 : 0);
    }
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(a[i] & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>((a[i] >> 8) & 0xff);
  }
  return out;
}

Fe unpack(const std::uint8_t* s) {
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = s[2 * i] + (static_cast<std::int64_t>(s[2 * i + 1]) << 8);
  r[15] &= 0x7fff;
  return r;
}

bool equal(const Fe& a, const Fe& b) { return pack(a) == pack(b); }
bool is_odd(const Fe& a) { return pack(a)[0] & 1; }

// A point in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

const Fe& curve_d() {
  static const Fe d = mul(sub(fe(0), fe(121665)), inv(fe(121666)));
  return d;
}

// RFC 8032, 5.1.4: complete for every pair of points, doubling included.
Point add(const Point& p, const Point& q) {
  const Fe a = mul(sub(p.Y, p.X), sub(q.Y, q.X));
  const Fe b = mul(add(p.Y, p.X), add(q.Y, q.X));
  const Fe c = mul(mul(p.T, q.T), add(curve_d(), curve_d()));
  const Fe d = mul(add(p.Z, p.Z), q.Z);
  const Fe e = sub(b, a), f = sub(d, c), g = add(d, c), h = add(b, a);
  return {mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

Point neutral() { return {fe(0), fe(1), fe(1), fe(0)}; }

// [s]P, s as 32 little-endian bytes.
Point scalar_mul(const std::uint8_t* s, const Point& p) {
  Point r = neutral();
  for (int bit = 255; bit >= 0; --bit) {
    r = add(r, r);
    if ((s[bit / 8] >> (bit % 8)) & 1) r = add(r, p);
  }
  return r;
}

std::array<std::uint8_t, 32> encode(const Point& p) {
  const Fe zi = inv(p.Z);
  auto out = pack(mul(p.Y, zi));
  out[31] |= static_cast<std::uint8_t>(is_odd(mul(p.X, zi)) << 7);
  return out;
}

// RFC 8032, 5.1.3.
std::optional<Point> decode(const std::uint8_t* s) {
  static const std::array<std::uint8_t, 32> p_bytes = [] {
    std::array<std::uint8_t, 32> b{};
    b[0] = 0xed;
    for (int i = 1; i < 31; ++i) b[i] = 0xff;
    b[31] = 0x7f;
    return b;
  }();
  const bool x0 = s[31] >> 7;
  // y must be below p: compare the 255-bit value, most significant byte first.
  std::array<std::uint8_t, 32> y_bytes{};
  std::memcpy(y_bytes.data(), s, 32);
  y_bytes[31] &= 0x7f;
  for (int i = 31; i >= 0; --i) {
    if (y_bytes[i] < p_bytes[i]) break;
    if (y_bytes[i] > p_bytes[i] || i == 0) return std::nullopt;
  }
  const Fe y = unpack(y_bytes.data());
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, fe(1));
  const Fe v = add(mul(curve_d(), y2), fe(1));
  const Fe v3 = mul(mul(v, v), v);
  const Fe v7 = mul(mul(v3, v3), v);
  Fe x = mul(mul(u, v3), pow(mul(u, v7), kSqrtExp.b));
  const Fe vx2 = mul(v, mul(x, x));
  if (!equal(vx2, u)) {
    if (!equal(vx2, sub(fe(0), u))) return std::nullopt;
    static const Fe sqrt_m1 = pow(fe(2), kSqrtM1Exp.b);
    x = mul(x, sqrt_m1);
  }
  if (x0 && pack(x) == std::array<std::uint8_t, 32>{}) return std::nullopt;
  if (is_odd(x) != x0) x = sub(fe(0), x);
  return Point{x, y, fe(1), mul(x, y)};
}

const Point& base_point() {
  static const Point b = [] {
    auto y = pack(mul(fe(4), inv(fe(5))));  // y = 4/5, x even
    return *decode(y.data());
  }();
  return b;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// a < L for a 32-byte little-endian a.
bool below_order(const std::uint8_t* a) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != kOrder[i]) return a[i] < kOrder[i];
  }
  return false;
}

// A 64-byte little-endian number modulo L, bit by bit: r = 2r + bit, less L when it reaches L.
std::array<std::uint8_t, 32> reduce_mod_order(const std::uint8_t* h) {
  std::array<std::uint16_t, 33> r{};  // r < 2L < 2^254, with room for the doubling
  for (int bit = 511; bit >= 0; --bit) {
    std::uint16_t c = (h[bit / 8] >> (bit % 8)) & 1;
    for (auto& limb : r) {
      limb = static_cast<std::uint16_t>((limb << 1) | c);
      c = limb >> 8;
      limb &= 0xff;
    }
    std::uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(r[i]);
    if (r[32] == 0 && below_order(bytes)) continue;
    int borrow = 0;
    for (int i = 0; i < 33; ++i) {
      int d = r[i] - (i < 32 ? kOrder[i] : 0) - borrow;
      borrow = d < 0;
      r[i] = static_cast<std::uint16_t>(d + (borrow ? 256 : 0));
    }
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(r[i]);
  return out;
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                    std::span<const std::uint8_t> c) {
  std::array<std::uint8_t, 64> out{};
#ifdef _WIN32
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA512_ALGORITHM, nullptr, 0) == 0 &&
      BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    for (auto part : {a, b, c}) BCryptHashData(hash, const_cast<PUCHAR>(part.data()), static_cast<ULONG>(part.size()), 0);
    BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  }
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
#else
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1) {
    for (auto part : {a, b, c}) EVP_DigestUpdate(ctx, part.data(), part.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
#endif
  return out;
}

}  // namespace

bool ed25519_verify_rfc8032(const PublicKey& key, std::span<const unsigned char> message, const Signature& signature) {
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!below_order(s)) return false;
  const auto a = decode(key.data());
  if (!a) return false;
  const auto h = sha512({r, 32}, key, message);
  const auto k = reduce_mod_order(h.data());
  // [S]B = R + [k]A, checked as the encoding of [S]B - [k]A against R's bytes.
  Point minus_a = *a;
  minus_a.X = sub(fe(0), minus_a.X);
  minus_a.T = sub(fe(0), minus_a.T);
  const Point check = add(scalar_mul(s, base_point()), scalar_mul(k.data(), minus_a));
  return encode(check) == std::array<std::uint8_t, 32>{r[0],  r[1],  r[2],  r[3],  r[4],  r[5],  r[6],  r[7],
                                                       r[8],  r[9],  r[10], r[11], r[12], r[13], r[14], r[15],
                                                       r[16], r[17], r[18], r[19], r[20], r[21], r[22], r[23],
                                                       r[24], r[25], r[26], r[27], r[28], r[29], r[30], r[31]};
}

}  // namespace vantory::updater
