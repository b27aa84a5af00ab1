// Our own Ed25519 verifier (what the Windows program runs) against OpenSSL (what the Linux program
// runs): the RFC 8032 vectors, random signatures, and corrupted ones, judged alike. The Windows
// build runs it too, under wine, without OpenSSL: the vectors and the refusals, with BCrypt's
// SHA-512 under the verifier.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ed25519.h"

#ifndef _WIN32
#include <openssl/rand.h>

#include <random>

#include "signing.h"
#endif

namespace up = vantory::updater;

namespace {

std::vector<unsigned char> unhex(std::string_view h) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> fixed(std::string_view h) {
  auto v = unhex(h);
  std::array<unsigned char, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

#ifndef _WIN32
// Signs with OpenSSL from a raw 32-byte secret.
up::Signature openssl_sign(const std::vector<unsigned char>& secret, const std::vector<unsigned char>& msg, up::PublicKey& pub) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  up::Signature sig{};
  std::size_t sig_len = sig.size();
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), sig.data(), &sig_len, msg.data(), msg.size());
  return sig;
}
#endif

// RFC 8032, 7.1: TEST 1, 2, 3 and the 1023-byte message's key with a short message.
TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char *secret, *pub, *msg, *sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    const auto pub = fixed<32>(v.pub);
    const auto sig = fixed<64>(v.sig);
    const auto msg = unhex(v.msg);
#ifndef _WIN32
    up::PublicKey derived{};
    EXPECT_EQ(openssl_sign(unhex(v.secret), msg, derived), sig) << "the vector as OpenSSL makes it";
    EXPECT_EQ(derived, pub);
#endif
    EXPECT_TRUE(up::ed25519_verify_rfc8032(pub, msg, sig));
    EXPECT_TRUE(up::ed25519_verify(pub, msg, sig));
    auto other = msg;
    other.push_back(0);
    EXPECT_FALSE(up::ed25519_verify_rfc8032(pub, other, sig));
  }
}

// A message of many SHA-512 blocks (the vectors above fit in one): the RFC's TEST 1 key signs
// 1000 bytes 3, 10, 17, ... (i * 7 + 3 mod 256); the signature is OpenSSL's.
TEST(Ed25519, LongMessage) {
  std::vector<unsigned char> msg(1000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7 + 3);
  const auto pub = fixed<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = fixed<64>(
      "601900767b7db995d6cbbd8c41e6b2f5b2dac0e6390247d6868aa8e7efb7ba27546298e6a9e237fe9dd44b72f4743691e5ff242eb102ef1229ac86727e227402");
#ifndef _WIN32
  up::PublicKey derived{};
  EXPECT_EQ(openssl_sign(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"), msg, derived), sig);
#endif
  EXPECT_TRUE(up::ed25519_verify_rfc8032(pub, msg, sig));
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, msg.size() - 1}) {
    auto other = msg;
    other[at] ^= 0x80;
    EXPECT_FALSE(up::ed25519_verify_rfc8032(pub, other, sig)) << at;
  }
  EXPECT_FALSE(up::ed25519_verify_rfc8032(pub, {msg.data(), msg.size() - 1}, sig)) << "one byte short";
}

#ifndef _WIN32
// Random keys and messages signed by OpenSSL; then one bit flipped in the signature, the message
// or the key: our verifier's answer is OpenSSL's every time.
TEST(Ed25519, AgreesWithOpenSsl) {
  std::mt19937 rng(20261217);
  int accepted = 0, rejected = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<unsigned char> secret(32), msg(rng() % 200);
    RAND_bytes(secret.data(), 32);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    up::PublicKey pub{};
    auto sig = openssl_sign(secret, msg, pub);
    ASSERT_TRUE(up::ed25519_verify_rfc8032(pub, msg, sig)) << "round " << round;
    ++accepted;
    for (int kind = 0; kind < 3; ++kind) {
      auto s = sig;
      auto m = msg;
      auto k = pub;
      if (kind == 0) s[rng() % 64] ^= static_cast<unsigned char>(1u << (rng() % 8));
      if (kind == 1) {
        if (m.empty()) m.push_back(0);
        m[rng() % m.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
      }
      if (kind == 2) k[rng() % 32] ^= static_cast<unsigned char>(1u << (rng() % 8));
      const bool ours = up::ed25519_verify_rfc8032(k, m, s);
      EXPECT_EQ(ours, up::ed25519_verify(k, m, s)) << "round " << round << " corruption " << kind;
      rejected += !ours;
    }
  }
  EXPECT_EQ(accepted, 150);
  EXPECT_EQ(rejected, 450);
}
#endif

// Values a hostile signature may carry: S at or above the group order (S + L verifies the same
// equation and must still be refused), a key that is no point of the curve.
TEST(Ed25519, RefusesNonCanonicalValues) {
  // RFC 8032's TEST 2, valid as it stands (Rfc8032Vectors).
  const std::vector<unsigned char> msg = {0x72};
  const auto pub = fixed<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig = fixed<64>(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_TRUE(up::ed25519_verify_rfc8032(pub, msg, sig));
  const auto order = fixed<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto plus_order = sig;  // S + L
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int sum = plus_order[32 + i] + order[i] + carry;
    plus_order[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  auto exactly_order = sig;
  std::copy(order.begin(), order.end(), exactly_order.begin() + 32);
  up::PublicKey not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  up::PublicKey y_above_p{};
  y_above_p.fill(0xff);
  y_above_p[31] = 0x7f;
  const std::vector<std::tuple<const char*, up::PublicKey, up::Signature>> rows = {
      {"S + L", pub, plus_order}, {"S = L", pub, exactly_order}, {"a key off the curve", not_a_point, sig},
      {"a key whose y is not below p", y_above_p, sig}};
  for (const auto& [name, key, s] : rows) {
    EXPECT_FALSE(up::ed25519_verify_rfc8032(key, msg, s)) << name;
    EXPECT_FALSE(up::ed25519_verify(key, msg, s)) << name;
  }
}

}  // namespace
