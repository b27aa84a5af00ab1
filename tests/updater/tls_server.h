// A real HTTPS server on a free loopback port, with a self-signed certificate made for the test.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace vantory::test {

// A key and a self-signed certificate for 127.0.0.1 and localhost.
struct SelfSigned {
  static bool full_width_signature(const X509* x) {
    const ASN1_BIT_STRING* der = nullptr;
    X509_get0_signature(&der, nullptr, x);
    const unsigned char* p = der->data;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, der->length), ECDSA_SIG_free);
    if (!sig) return false;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;

  SelfSigned() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert) throw std::runtime_error("openssl: key or certificate");
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) throw std::runtime_error("openssl: extension");
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed again until both halves of the signature take all 32 bytes: wine's certificate check
    // (the Windows suites) refuses a P-256 signature whose r or s is shorter, as one in 128 is
    // ("the signature of the certificate cannot be verified"), which made those suites fail at
    // random. Windows itself takes them; the retry only keeps the test's certificate in the form
    // both accept.
    for (int attempt = 0;; ++attempt) {
      if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("openssl: sign");
      if (full_width_signature(x) || attempt == 64) break;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
};

// Routes are set before the server starts. Handlers that must hang (stall tests) wait on
// `gate()`, which the destructor opens so that the server can stop.
class TlsServer {
public:
  explicit TlsServer(const std::function<void(httplib::Server&, TlsServer&)>& routes)
      : server_(cert_.cert.get(), cert_.key.get()) {
    if (!server_.is_valid()) throw std::runtime_error("SSLServer is not valid");
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    routes(server_, *this);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    open_gate();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& pem() const { return cert_.pem; }

  // Blocks the calling handler until the test ends (or `open_gate`).
  void gate() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool gate_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

private:
  SelfSigned cert_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vantory::test
