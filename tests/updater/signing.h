// Throwaway Ed25519 keys and signed installers for the updater's suites.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "signature.h"

namespace vantory::test {

namespace up = vantory::updater;

struct TestKey {
  std::string pem;  // PKCS#8 private key, as scripts/package reads it
  up::PublicKey pub{};

  TestKey() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("openssl: Ed25519 key");
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
};

inline up::Sha256Digest digest_of(const std::string& bytes) {
  return up::sha256_bytes({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// `body` with a trailer signed by `key` for `version` appended.
inline std::string signed_file(const std::string& body, const TestKey& key, const std::string& version) {
  auto trailer = up::make_trailer(key.pem, version, digest_of(body));
  if (!trailer) throw std::runtime_error(trailer.error());
  return body + *trailer;
}

// `s` with the lowest bit of its byte at `at` flipped.
inline std::string flip(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// What the suites of both systems download through the signature rule of a 5.2.3 program that
// trusts `ours`, by path: the one file it keeps ("/good") and the ones it refuses.
inline std::map<std::string, std::string> signature_cases(const std::string& body, const TestKey& ours,
                                                          const TestKey& theirs) {
  const std::string good = signed_file(body, ours, "5.2.4");
  return {{"/good", good},
          {"/unsigned", body},
          {"/theirs", signed_file(body, theirs, "5.2.4")},
          {"/flipped", flip(good, body.size() / 2)},
          {"/cut", good.substr(0, good.size() - 20)},
          {"/same", signed_file(body, ours, "5.2.3")}};
}

#ifdef VANTORY_TEST_SIGNING_KEY
// `body` as this build's download_update takes it: signed for `version` when the build carries a
// publisher's key, with the private key scripts/test made for it (or the caller's own,
// VANTORY_SIGNING_KEY).
inline std::string as_this_build_takes(const std::string& body, const std::string& version) {
  if (up::builtin_update_keys().empty()) return body;
  const char* env = std::getenv("VANTORY_SIGNING_KEY");
  const std::string path = env != nullptr && *env != '\0' ? env : VANTORY_TEST_SIGNING_KEY;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("this build checks signatures, but there is no signing key at " + path);
  std::ostringstream pem;
  pem << in.rdbuf();
  auto trailer = up::make_trailer(pem.str(), version, digest_of(body));
  if (!trailer) throw std::runtime_error(trailer.error());
  return body + *trailer;
}
#endif

}  // namespace vantory::test
