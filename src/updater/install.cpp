// install_update: judge the installer path, then start it detached (Linux: double fork; the
// Windows start is in src/platform/windows/updater.cpp).
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#endif

#include <cerrno>
#include <cstring>

#include "text.h"
#include "updater.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vantory::updater {
namespace fs = std::filesystem;

namespace {

// Component by component: "/x/updates2/a" is not inside "/x/updates".
bool is_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

#ifndef _WIN32
void write_errno_and_exit(int fd, int err) {
  ssize_t ignored = write(fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}
#endif

}  // namespace

#ifndef _WIN32
Result<bool> start_detached(const fs::path& program) {
  using R = Result<bool>;
  // Prepared before fork: only async-signal-safe calls happen in the children.
  std::string prog = program.native();
  char* argv[] = {prog.data(), nullptr};

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return R::fail(std::strerror(errno));
  pid_t mid = fork();
  if (mid < 0) {
    int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return R::fail(std::strerror(err));
  }
  if (mid == 0) {
    // The intermediate child: a new session, then a grandchild that init adopts, so the
    // installer belongs neither to the shell's process group nor to its children.
    close(pipefd[0]);
    if (setsid() < 0) write_errno_and_exit(pipefd[1], errno);
    pid_t inst = fork();
    if (inst < 0) write_errno_and_exit(pipefd[1], errno);
    if (inst > 0) _exit(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
#ifdef CLOSE_RANGE_CLOEXEC
    // The shell's own descriptors (display, sockets) are not the installer's business.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    execve(argv[0], argv, environ);
    write_errno_and_exit(pipefd[1], errno);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries the errno of the failure.
  int err = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return R::fail(std::strerror(err));
  return true;
}
#endif

Result<bool> install_update(const std::string& path, const fs::path& updates, const std::optional<Downloaded>& last,
                            const Trust& trust) {
  using R = Result<bool>;
  std::error_code ec;
  const fs::path given = path_from_utf8(path);
  if (path.empty() || !fs::is_regular_file(given, ec)) return R::fail("安装包不存在");
  const fs::path installer = fs::canonical(given, ec);
  if (ec) return R::fail("解析安装包路径失败：" + ec.message());
  const fs::path folder = fs::canonical(updates, ec);
  if (ec) return R::fail("解析更新目录失败：" + ec.message());
  if (!is_inside(installer, folder)) return R::fail("不允许从该路径启动安装器");
  // Only the file this launch downloaded and checked: a failed download's leftovers, or a file a
  // page script fetched for itself, are never started.
  const fs::path downloaded = last ? fs::canonical(fs::u8path(last->path), ec) : fs::path();
  if (!last || ec || downloaded != installer) return R::fail("不允许从该路径启动安装器");
  // Checked again right before the start: the file may have changed since it was downloaded.
  auto scan = FileDigest(installer).finish();
  if (!scan) return R::fail("读取已下载文件失败：" + scan.error());
  if (auto changed = digest_failure(last->sha256, scan->sha256)) return R::fail(*changed);
  if (auto refused = signature_failure(scan->tail, scan->body_sha256, trust)) return R::fail(*refused);
  auto started = start_detached(installer);
  if (!started) return R::fail("启动安装器失败：" + started.error());
  return true;
}

}  // namespace vantory::updater
