// The lock a running shell holds in the per-user data folder: the installer of an update waits
// for it (an exclusive lock on the same file), so that it replaces the program only once the
// running console has ended. Several shells may hold it at once (a shared lock).
#pragma once

#include <filesystem>

namespace vantory {

inline constexpr const char* instance_lock_name = "instance.lock";

class InstanceLock {
 public:
  // Creates the folder when needed and takes a shared lock on `data_dir`/instance.lock without
  // waiting. Not held (and no error) when an installer holds it or the folder cannot be made:
  // the program still runs; only an installer started meanwhile would not wait for it.
  explicit InstanceLock(const std::filesystem::path& data_dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace vantory
