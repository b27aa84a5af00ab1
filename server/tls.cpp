#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "server.hpp"

namespace vs {

namespace {
// The free function is a template argument, so each unique_ptr alias carries no deleter state and
// always calls exactly that function.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using File = std::unique_ptr<FILE, Deleter<fclose>>;

void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("证书生成失败：") + what);
}

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) throw std::runtime_error(std::string("证书扩展失败：") + value);
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}
}  // namespace

void ensure_certificate(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  // If only one of the two files exists, both are regenerated and the surviving one is
  // overwritten.
  if (std::filesystem::exists(cert_path) && std::filesystem::exists(key_path)) return;

  PKey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("证书生成失败：EVP_EC_gen");
  Cert cert(X509_new());
  // Version numbers are zero-based, so 2 means X.509 v3, which the extensions added below require.
  check(X509_set_version(cert.get(), 2), "version");
  unsigned char serial[16];
  FILE* r = std::fopen("/dev/urandom", "rb");
  if (!r || std::fread(serial, 1, sizeof serial, r) != sizeof serial) throw std::runtime_error("random serial");
  std::fclose(r);
  // Clearing the top bit keeps the 128-bit serial a positive ASN.1 INTEGER: a first byte of 0xC3
  // becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Valid from one hour before now until 825 days later, which is 71,280,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  check(X509_set_pubkey(cert.get(), key.get()), "pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vantory Sandbox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name), "issuer");
  add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), NID_ext_key_usage, "serverAuth");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("证书生成失败：X509_sign");

  // The key file is private to the user from the moment it exists.
  auto key_tmp = key_path.string() + ".tmp";
  auto cert_tmp = cert_path.string() + ".tmp";
  mode_t old = umask(077);
  File kf(std::fopen(key_tmp.c_str(), "wb"));
  umask(old);
  if (!kf) throw std::runtime_error("无法写入私钥文件：" + key_tmp);
  check(PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "PEM key");
  // Closing flushes the PEM data before the rename publishes it.
  kf.reset();
  File cf(std::fopen(cert_tmp.c_str(), "wb"));
  if (!cf) throw std::runtime_error("无法写入证书文件：" + cert_tmp);
  check(PEM_write_X509(cf.get(), cert.get()), "PEM cert");
  cf.reset();
  // The key goes first: if the process dies between the renames, the certificate is still missing
  // and the next call regenerates both.
  std::filesystem::rename(key_tmp, key_path);
  std::filesystem::rename(cert_tmp, cert_path);
}

}  // namespace vs
