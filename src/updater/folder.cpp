// The updates folder and its clean-up (POSIX *at() calls).
#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "updater.h"

namespace vantory::updater {
namespace fs = std::filesystem;

GetEnv process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// Removes everything below the directory `dirfd` refers to. Every open uses O_NOFOLLOW and
// every removal unlinkat(): a link is removed as a link, never entered, so nothing outside the
// folder is touched even when an entry is swapped for a link meanwhile.
void clean_at(int dirfd, int depth) {
  // The folder only ever holds installer files; the depth cap keeps a hostile tree from
  // exhausting descriptors.
  if (depth > 64) return;
  int listfd = dup(dirfd);
  if (listfd < 0) return;
  DIR* dir = fdopendir(listfd);
  if (dir == nullptr) {
    close(listfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(dir);
  for (const auto& name : names) {
    if (unlinkat(dirfd, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) continue;
    int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    clean_at(sub, depth + 1);
    close(sub);
    unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

fs::path temp_folder(const GetEnv& env) {
  if (auto t = env("TMPDIR"); t && !t->empty() && fs::path(*t).is_absolute()) return *t;
  return "/tmp";
}

fs::path updates_dir(const fs::path& app_data_dir, const GetEnv& env) {
  if (!app_data_dir.empty()) return app_data_dir / "updates";
  return temp_folder(env) / "VantoryDesktop" / "updates";
}

Result<bool> create_updates_folder(const fs::path& dir, const fs::path& shared_temp) {
  using R = Result<bool>;
  if (shared_temp.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return R::fail(ec.message());
    return true;
  }
  const fs::path below = dir.lexically_relative(shared_temp);
  if (below.empty() || below.is_absolute() || *below.begin() == "..")
    return R::fail(dir.string() + " is not inside " + shared_temp.string());
  // The shared folder itself is the system's (a link there is its choice); from there on, each
  // level is created or entered by descriptor, never through a link, so what is checked is what
  // is used. Others can write into the shared folder, so a level that is already there may have
  // been put there by anyone.
  int fd = open(shared_temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return R::fail(shared_temp.string() + ": " + std::strerror(errno));
  fs::path at = shared_temp;
  for (const auto& level : below) {
    at /= level;
    const std::string name = level.string();
    if (name.empty() || name == "." || name == "..") continue;
    if (mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      close(fd);
      return R::fail(at.string() + ": " + std::strerror(err));
    }
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(fd);
    if (sub < 0) {
      struct stat st {};
      if (fstatat(AT_FDCWD, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return R::fail(at.string() + " is a symbolic link; refusing to use it");
      if (err == ENOTDIR) return R::fail(at.string() + " is not a folder");
      return R::fail(at.string() + ": " + std::strerror(err));
    }
    fd = sub;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int e = errno;
      close(fd);
      return R::fail(at.string() + ": " + std::strerror(e));
    }
    if (st.st_uid != geteuid()) {
      close(fd);
      return R::fail(at.string() + " belongs to another user; refusing to use it");
    }
    // Ours but open to others (an older start, or a wide umask elsewhere): close it before use.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
      const int e = errno;
      close(fd);
      return R::fail(at.string() + ": " + std::strerror(e));
    }
  }
  close(fd);
  return true;
}

void clean_folder(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  clean_at(fd, 0);
  close(fd);
}

}  // namespace vantory::updater
