#include "runtime/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace runtime {

bool lockDescriptor(int fd, LockMode mode, LockWait wait) {
  const int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::no ? LOCK_NB : 0);
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

FileLock::FileLock(const std::string& path, LockMode mode, LockWait wait, mode_t perms) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, perms);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  tryAgain(mode, wait);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)), error_(other.error_) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::tryAgain(LockMode mode, LockWait wait) {
  if (fd_ < 0) return false;
  held_ = lockDescriptor(fd_, mode, wait);
  error_ = held_ ? 0 : errno;
  return held_;
}

}  // namespace runtime
