// The running shell's lock, as the installer sees it from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "instance_lock.h"

using namespace vantory;
namespace fs = std::filesystem;

namespace {

// What the installer does: an exclusive lock on the same file, without waiting.
bool installer_could_proceed(const fs::path& dir) {
  int fd = open((dir / instance_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST(InstanceLock, HeldWhileTheShellRunsSharedBetweenShellsAndNeverInherited) {
  char tmpl[] = "/tmp/vantory-lock-XXXXXX";
  fs::path dir = fs::path(mkdtemp(tmpl)) / "data" / "com.vantory.desktop";  // made when missing
  {
    InstanceLock first(dir);
    ASSERT_TRUE(first.held());
    EXPECT_FALSE(installer_could_proceed(dir));
    {
      InstanceLock second(dir);  // a second window of the same user
      EXPECT_TRUE(second.held());
    }
    EXPECT_FALSE(installer_could_proceed(dir));
    // Close-on-exec: an installer the shell starts must not hold it too.
    bool cloexec = false;
    for (int fd = 3; fd < 1024; ++fd) {
      char link[64], target[4096];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (fs::path(target) == dir / instance_lock_name) cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    EXPECT_TRUE(cloexec);
  }
  EXPECT_TRUE(installer_could_proceed(dir));

  // While an installer holds it, a shell still starts (without the lock).
  int fd = open((dir / instance_lock_name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(InstanceLock(dir).held());
  close(fd);
  fs::remove_all(dir.parent_path().parent_path());
}
