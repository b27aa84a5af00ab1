#include "protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "text.h"

namespace vantory {

namespace {

constexpr std::string_view aad = "com.vantory.desktop token v1";
constexpr size_t nonce_len = 12, tag_len = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

bool unbase64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.assign(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace

bool is_protected_text(std::string_view text) { return text.substr(0, protected_marker.size()) == protected_marker; }

Protector::Protector(std::string secret, std::string machine_id) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t len = sizeof key_;
  static constexpr std::string_view info = "vantory-desktop protect_text v1";
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(machine_id.data()),
                                  static_cast<int>(machine_id.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()),
                                 static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key_, &len) <= 0)
    throw std::runtime_error("key derivation failed: " + openssl_error());
}

Result<std::string> Protector::protect(std::string_view clear) const {
  using R = Result<std::string>;
  unsigned char nonce[nonce_len];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return R::fail("保护数据失败：" + openssl_error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string sealed(reinterpret_cast<char*>(nonce), nonce_len);
  sealed.resize(nonce_len + clear.size() + tag_len);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + nonce_len;
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_len, out + n + fin) != 1)
    return R::fail("保护数据失败：" + openssl_error());
  return std::string(protected_marker) + base64(sealed);
}

Result<std::string> Protector::unprotect(std::string_view text) const {
  using R = Result<std::string>;
  if (!is_protected_text(text)) return R::fail("文本未受保护");
  const std::string foreign = "无法解除保护：该数据属于其他用户或其他设备";
  std::string sealed;
  if (!unbase64(text.substr(protected_marker.size()), sealed) || sealed.size() < nonce_len + tag_len)
    return R::fail("无法解除保护：数据已损坏");
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  size_t body = sealed.size() - nonce_len - tag_len;
  std::string clear(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes + nonce_len, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_len, bytes + nonce_len + body) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1)
    return R::fail(foreign);
  return clear;
}

Result<Protector> load_protector(const std::filesystem::path& dir, const std::filesystem::path& machine_id_file) {
  using R = Result<Protector>;
  std::string machine_id;
  {
    std::ifstream in(machine_id_file);
    std::stringstream s;
    s << in.rdbuf();
    machine_id = std::string(trim_space(s.str()));
  }
  if (machine_id.empty()) return R::fail("无法读取本机标识：" + machine_id_file.string());

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return R::fail("无法创建数据目录：" + ec.message());
  const auto file = dir / "protect.key";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    unsigned char secret[32];
    bool ok = RAND_bytes(secret, sizeof secret) == 1 && ::write(fd, secret, sizeof secret) == sizeof secret &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      std::filesystem::remove(file, ec);
      return R::fail("无法写入密钥文件：" + file.string());
    }
  } else if (errno != EEXIST) {
    return R::fail("无法创建密钥文件：" + std::string(std::strerror(errno)));
  }
  std::ifstream in(file, std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (secret.size() != 32) return R::fail("密钥文件无效：" + file.string());
  return Protector(std::move(secret), std::move(machine_id));
}

}  // namespace vantory
