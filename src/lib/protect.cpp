/*
 * Seals short text with AES-256-GCM under a key derived by HKDF-SHA256 from a per-user 32-byte
 * random secret file and the machine identifier. load_protector reads the identifier, then reuses
 * the secret file if it passes owner, mode and size checks, or else writes a new one by rename. It
 * then builds a Protector. protect emits the marker followed by base64 of nonce, ciphertext and
 * tag, and unprotect reverses this. LazyProtector defers loading to the first protect or unprotect
 * and keeps the Protector once loading succeeds.
 */
#include "protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "text.h"

namespace vantory {

namespace {

// This value is authenticated but not encrypted. protect and unprotect must feed identical bytes,
// and text sealed under any other value fails the tag check.
constexpr std::string_view aad = "com.vantory.desktop token v1";
// A 12-byte nonce is the native GCM IV size; the tag is kept at its full 16 bytes.
constexpr size_t nonce_len = 12, tag_len = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Reports only the oldest queued error of this thread; with none queued, it returns a generic
// text.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string base64(const std::string& in) {
  // Four characters per three bytes, rounded up, plus one for the NUL that EncodeBlock writes: 40
  // bytes need 57, n is 56, and the resize drops the NUL.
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
  // DecodeBlock counts padding as zero bytes, so a final group ending in "==" reports 3 bytes of
  // which only 1 is real; pad removes the extras.
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

constexpr size_t secret_len = 32;

// The secret, when the file is one this user alone can have written and is of the secret's
// size; nothing otherwise (the caller then writes a new one). Links are not followed.
std::optional<std::string> read_secret(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // One byte is spare, so a file that grew after fstat returns 33 from read and is refused like a
  // short read.
  std::string secret(secret_len + 1, '\0');
  ssize_t n = -1;
  // Only a regular file owned by the effective user, with no group or other permission bits and
  // exactly 32 bytes, is read; otherwise n stays -1.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size == static_cast<off_t>(secret_len)) {
    do {
      n = ::read(fd, secret.data(), secret.size());
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n != static_cast<ssize_t>(secret_len)) return std::nullopt;
  secret.resize(secret_len);
  return secret;
}

// A new secret, written owner-only to a temporary file, flushed, and renamed over `file`: a
// start interrupted at any point leaves either the old file or the whole new one.
Result<std::string> write_secret(const std::filesystem::path& dir, const std::filesystem::path& file) {
  using R = Result<std::string>;
  std::string secret(secret_len, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret_len)) != 1)
    return R::fail("无法生成密钥：" + openssl_error());
  // mkostemp replaces the X's with a unique suffix. The file sits in the same folder, so the
  // rename stays within one filesystem.
  std::string tmp = (dir / "protect.key.XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return R::fail("无法写入密钥文件：" + file.string() + "：" + std::strerror(errno));
  // fchmod makes the 0600 mode explicit, which the permission check in read_secret demands on the
  // next start.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // The loop retries after partial writes and signals. A zero-byte write counts as EIO, so the
  // loop cannot spin.
  for (size_t done = 0; !err && done < secret.size();) {
    ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at an unwritten file.
  if (!err && ::fsync(fd) != 0) err = errno;
  // close runs even after an earlier error, and it does not overwrite that earlier errno.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return R::fail("无法写入密钥文件：" + file.string() + "：" + std::strerror(err));
  }
  // The rename itself survives a power cut once the folder is flushed too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return secret;
}

}  // namespace

// The secret is the HKDF input key, the machine identifier is the salt, and a fixed label is the
// info, so the same secret on another machine yields a different key. len starts at sizeof key_,
// so the whole array is filled.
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
  // A fresh random nonce on each call makes two seals of the same text differ.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return R::fail("保护数据失败：" + openssl_error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string sealed(reinterpret_cast<char*>(nonce), nonce_len);
  // GCM ciphertext is as long as the clear text, so 5 bytes of text give 12 + 5 + 16 = 33 sealed
  // bytes, which are 44 base64 characters after the marker.
  sealed.resize(nonce_len + clear.size() + tag_len);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + nonce_len;
  int n = 0, fin = 0;
  // The AAD pass has a null output buffer. For GCM, Final writes no bytes here, and the tag is
  // placed right after them.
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
  // A wrong key, altered bytes and a different AAD all simply fail the tag, so they share this
  // message.
  const std::string foreign = "无法解除保护：该数据属于其他用户或其他设备";
  std::string sealed;
  // 28 bytes is the least possible: the nonce and tag of an empty text.
  if (!unbase64(text.substr(protected_marker.size()), sealed) || sealed.size() < nonce_len + tag_len)
    return R::fail("无法解除保护：数据已损坏");
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  size_t body = sealed.size() - nonce_len - tag_len;
  std::string clear(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The nonce is read from the first 12 bytes. The expected tag is set before Final, which
  // performs the check, so clear is returned only once it passes.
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
    // A missing or unreadable file leaves the stream empty, so the identifier is empty and loading
    // fails.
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
  // A secret that fails any check is replaced. Text sealed under the old secret then fails with
  // the other-user-or-device message.
  if (auto secret = read_secret(file)) return Protector(std::move(*secret), std::move(machine_id));
  auto secret = write_secret(dir, file);
  if (!secret) return R::fail(secret.error());
  return Protector(std::move(*secret), std::move(machine_id));
}

Result<const Protector*> LazyProtector::get() {
  // loaded_ is set only on success, so a failed load is retried on the next call.
  if (!loaded_) {
    auto p = load_protector(dir_, machine_id_file_);
    if (!p) return Result<const Protector*>::fail(p.error());
    loaded_.emplace(std::move(*p));
  }
  return &*loaded_;
}

Result<std::string> LazyProtector::protect(std::string_view clear) {
  auto p = get();
  if (!p) return Result<std::string>::fail(p.error());
  return (*p)->protect(clear);
}

Result<std::string> LazyProtector::unprotect(std::string_view text) {
  auto p = get();
  if (!p) return Result<std::string>::fail(p.error());
  return (*p)->unprotect(text);
}

}  // namespace vantory
