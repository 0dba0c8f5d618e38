// Advisory locks (flock) between the program's processes: page requests,
// the supervisor and the service script's commands are separate processes
// that take turns on files of the data directory.
//
// A lock file is opened close-on-exec (no launched process ever holds it)
// and without following a symbolic link, created when missing; the lock is
// released with the object or with the process, however it ends. Not
// re-entrant: a second lock on the same file in the same process waits for
// the first.
#pragma once

#include <sys/types.h>

#include <string>

namespace runtime {

enum class LockMode { shared, exclusive };
enum class LockWait { no, yes };

// Locks an open descriptor, retrying when a signal interrupts the wait.
// False when the lock is not taken; errno then says why (EWOULDBLOCK: held
// elsewhere and not waited for).
bool lockDescriptor(int fd, LockMode mode, LockWait wait);

class FileLock {
 public:
  FileLock(const std::string& path, LockMode mode, LockWait wait, mode_t perms = 0640);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // Another try on the open file (a lock not waited for, or another mode).
  bool tryAgain(LockMode mode, LockWait wait);
  bool held() const { return held_; }
  bool opened() const { return fd_ >= 0; }
  // errno of the failed open or lock; 0 when held.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  int error_ = 0;
};

}  // namespace runtime
