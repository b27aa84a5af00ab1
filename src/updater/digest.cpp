// SHA-256 of a file read back from disk in chunks, optionally while it is still being written.
// OpenSSL and pread on Linux, BCrypt and ReadFile at an offset on Windows.
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include "win.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#endif

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "text.h"
#include "updater.h"

namespace vantory::updater {

namespace {
constexpr std::size_t kChunk = 1 << 20;  // memory stays bounded whatever the installer's size

#ifdef _WIN32
struct Sha256 {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool start() {
    return BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
           BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  }
  void update(const unsigned char* data, std::size_t n) {
    BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0);
  }
  Sha256Digest finish() {
    Sha256Digest md{};
    BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0);
    return md;
  }
  // The digest of what was hashed so far; the hash itself goes on.
  Sha256Digest so_far() {
    BCRYPT_HASH_HANDLE copy = nullptr;
    Sha256Digest md{};
    if (BCryptDuplicateHash(hash, &copy, nullptr, 0, 0) != 0) return md;
    BCryptFinishHash(copy, md.data(), static_cast<ULONG>(md.size()), 0);
    BCryptDestroyHash(copy);
    return md;
  }
  ~Sha256() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

struct File {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string open(const std::filesystem::path& file) {
    // The writer holds the file open for writing; reading beside it is what it allows.
    h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? platform::win::error_text(GetLastError()) : std::string();
  }
  // Bytes read at `offset` (0 at the end), or -1 with `error` set.
  long long read_at(unsigned char* buf, std::size_t n, std::uint64_t offset, std::string& error) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (ReadFile(h, buf, static_cast<DWORD>(n), &got, &at)) return got;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    error = platform::win::error_text(GetLastError());
    return -1;
  }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  ~File() { close(); }
};
#else
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool start() { return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
  void update(const unsigned char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  Sha256Digest finish() {
    Sha256Digest md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    return md;
  }
  // The digest of what was hashed so far; the hash itself goes on.
  Sha256Digest so_far() {
    Sha256Digest md{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    unsigned int len = 0;
    if (copy && EVP_MD_CTX_copy_ex(copy.get(), ctx.get()) == 1) EVP_DigestFinal_ex(copy.get(), md.data(), &len);
    return md;
  }
};

struct File {
  int fd = -1;
  std::string open(const std::filesystem::path& file) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? std::strerror(errno) : std::string();
  }
  long long read_at(unsigned char* buf, std::size_t n, std::uint64_t offset, std::string& error) {
    for (;;) {
      ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return -1;
    }
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~File() { close(); }
};
#endif
}  // namespace

Sha256Digest sha256_bytes(std::span<const unsigned char> data) {
  Sha256 sha;
  if (!sha.start()) return {};
  sha.update(data.data(), data.size());
  return sha.finish();
}

struct FileDigest::State {
  File file;
  std::string error;
  // Fed everything but the last kTrailerSize bytes, which wait in `tail` until more arrive (where
  // a signature trailer would be is known only at the end); at the end its digest so far is the
  // body's, and with the tail added the whole file's: one hash for both.
  Sha256 sha;
  std::string tail;

  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t written = 0;  // what the writer reported
  bool ended = false;         // finish(): read on to the end of the file
  bool abandoned = false;     // destroyed unfinished

  std::thread reader;

  void keep_tail(const unsigned char* data, std::size_t n) {
    const std::size_t all = tail.size() + n;
    if (all <= kTrailerSize) {
      tail.append(reinterpret_cast<const char*>(data), n);
      return;
    }
    const std::size_t out = all - kTrailerSize;  // leave the body now
    const std::size_t from_tail = std::min(out, tail.size());
    sha.update(reinterpret_cast<const unsigned char*>(tail.data()), from_tail);
    sha.update(data, out - from_tail);
    tail.erase(0, from_tail);
    tail.append(reinterpret_cast<const char*>(data) + (out - from_tail), n - (out - from_tail));
  }

  void run() {
    std::vector<unsigned char> buf(kChunk);
    std::uint64_t done = 0;
    for (;;) {
      std::size_t want = kChunk;
      bool to_eof = false;
      {
        std::unique_lock lock(mutex);
        // Wake for a full chunk, not for every small write.
        wake.wait(lock, [&] { return abandoned || ended || written - done >= kChunk; });
        if (abandoned) return;
        to_eof = ended;
        if (!to_eof) want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, written - done));
      }
      const long long n = file.read_at(buf.data(), want, done, error);
      if (n < 0) return;
      if (n == 0) {
        if (to_eof) return;
        continue;  // the writer said it got further; the data is on its way
      }
      keep_tail(buf.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
  }
};

FileDigest::FileDigest(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.error = s.file.open(file);
  if (!s.error.empty()) return;
  if (!s.sha.start()) {
    s.error = "SHA-256 is not available";
    return;
  }
  s.reader = std::thread([&s] { s.run(); });
}

FileDigest::~FileDigest() {
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->wake.notify_all();
  if (state_->reader.joinable()) state_->reader.join();
}

void FileDigest::advance(std::uint64_t written) {
  {
    std::lock_guard lock(state_->mutex);
    state_->written = written;
  }
  state_->wake.notify_one();
}

Result<FileScan> FileDigest::finish() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.ended = true;
  }
  s.wake.notify_one();
  if (s.reader.joinable()) s.reader.join();
  // Let go of the file at once: a refused download is deleted right after, and Windows keeps an
  // open file from being deleted.
  s.file.close();
  if (!s.error.empty()) return Result<FileScan>::fail(s.error);
  const Sha256Digest body = s.sha.so_far();
  s.sha.update(reinterpret_cast<const unsigned char*>(s.tail.data()), s.tail.size());
  return FileScan{hex_lower(s.sha.finish()), body, std::move(s.tail)};
}

Result<std::string> sha256_file(const std::filesystem::path& file) {
  auto scan = FileDigest(file).finish();
  if (!scan) return Result<std::string>::fail(scan.error());
  return scan->sha256;
}

}  // namespace vantory::updater
