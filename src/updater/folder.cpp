// The updates folder and its clean-up (POSIX *at() calls).
#include <dirent.h>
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

fs::path updates_dir(const fs::path& app_data_dir, const GetEnv& env) {
  if (!app_data_dir.empty()) return app_data_dir / "updates";
  fs::path temp = "/tmp";
  if (auto t = env("TMPDIR"); t && !t->empty() && fs::path(*t).is_absolute()) temp = *t;
  return temp / "VantoryDesktop" / "updates";
}

void clean_folder(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  clean_at(fd, 0);
  close(fd);
}

}  // namespace vantory::updater
