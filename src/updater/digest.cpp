// SHA-256 of a file read back from disk in chunks, optionally while it is still being written.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "text.h"
#include "updater.h"

namespace vantory::updater {

namespace {
constexpr std::size_t kChunk = 1 << 20;  // memory stays bounded whatever the installer's size
}

struct FileDigest::State {
  int fd = -1;
  std::string error;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};

  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t written = 0;  // what the writer reported
  bool ended = false;         // finish(): read on to the end of the file
  bool abandoned = false;     // destroyed unfinished

  std::thread reader;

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
      ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return;
      }
      if (n == 0) {
        if (to_eof) return;
        continue;  // the writer said it got further; the data is on its way
      }
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
  }
};

FileDigest::FileDigest(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) {
    s.error = std::strerror(errno);
    return;
  }
  if (!s.ctx || EVP_DigestInit_ex(s.ctx.get(), EVP_sha256(), nullptr) != 1) {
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
  if (state_->fd >= 0) close(state_->fd);
}

void FileDigest::advance(std::uint64_t written) {
  {
    std::lock_guard lock(state_->mutex);
    state_->written = written;
  }
  state_->wake.notify_one();
}

Result<std::string> FileDigest::finish() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.ended = true;
  }
  s.wake.notify_one();
  if (s.reader.joinable()) s.reader.join();
  if (!s.error.empty()) return Result<std::string>::fail(s.error);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(s.ctx.get(), md.data(), &len);
  return hex_lower(std::span(md.data(), len));
}

Result<std::string> sha256_file(const std::filesystem::path& file) { return FileDigest(file).finish(); }

}  // namespace vantory::updater
