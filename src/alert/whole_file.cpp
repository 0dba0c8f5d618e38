/*
 * Replaces a file in one step: the text goes to a sibling temporary file, which gets its mode and
 * is synced before the rename puts it under the real name. writeWhole runs that sequence and turns
 * the first failing step into an error, while writeAll does the copying through a replaceable
 * write function.
 */
#include "alert/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace alert {
namespace {

WriteFn writeFn = nullptr;

bool writeAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = (writeFn != nullptr ? writeFn : ::write)(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Status writeWhole(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto failed = [&tmp](const char* op, const std::string& what, int err) -> base::Status {
    ::unlink(tmp.c_str());
    return std::unexpected(base::errnoError(op, what, err));
  };
  // A leftover from a killed run would make O_EXCL fail the open below; ENOENT is the usual case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed("unlink", tmp, errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed("open", tmp, errno);
  bool ok = writeAll(fd, text);
  const char* op = "write";
  // The creation mask may have taken bits away, or left some.
  if (ok && !(ok = ::fchmod(fd, mode) == 0)) op = "chmod";
  if (ok && !(ok = ::fsync(fd) == 0)) op = "fsync";
  // Saved before close, which may change errno; a close error counts when nothing failed earlier.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    op = "close";
    err = errno;
  }
  if (!ok) return failed(op, tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename", tmp + " " + path, errno);
  // The new text is in place by now; syncing the directory makes the rename itself survive a
  // crash.
  const std::string dir = base::dirName(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(base::errnoError("open", dir, errno));
  const int rc = ::fsync(dfd);
  err = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(base::errnoError("fsync", dir, err));
  return {};
}

void setWriteForTest(WriteFn fn) { writeFn = fn; }

}  // namespace alert
