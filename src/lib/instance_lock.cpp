#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

namespace vantory {

InstanceLock::InstanceLock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Close-on-exec: neither the web processes nor an installer the shell starts may inherit it,
  // or the installer would wait for itself.
  fd_ = open((data_dir / instance_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  held_ = flock(fd_, LOCK_SH | LOCK_NB) == 0;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace vantory
