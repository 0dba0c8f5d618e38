#include "runtime/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/file.h"

#include "runtime/file_lock.h"

namespace runtime {
namespace {

// Reads [from, end of file) of an open file, at most limit bytes.
std::string readFrom(int fd, off_t from, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::pread(fd, buf, want, from + static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The last maxBytes of a file; `whole` tells whether that reached its start.
std::string tailBytes(const std::string& file, std::size_t maxBytes, bool& whole) {
  whole = true;
  const int fd = base::openRegularFile(file, O_RDONLY);
  if (fd < 0) return {};
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const off_t from = size > maxBytes ? static_cast<off_t>(size - maxBytes) : 0;
    whole = from == 0;
    // One byte more in front: whether the first line read is whole shows
    // in the byte before it.
    out = readFrom(fd, whole ? 0 : from - 1, whole ? maxBytes : maxBytes + 1);
  }
  ::close(fd);
  return out;
}

// Appends the lines of text. Text that does not start at the file's start
// begins with the byte before its first line: everything up to the first
// line feed is the end of a line cut off.
void splitLines(std::string_view text, bool startsAtLine, std::vector<std::string>& out) {
  if (!startsAtLine) {
    const std::size_t nl = text.find('\n');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

}  // namespace

std::string keptCopyPath(const std::string& file) { return file + ".1"; }

int rotateByRename(int fd, const std::string& file, off_t cap) {
  struct stat open{};
  if (::fstat(fd, &open) != 0 || open.st_size < cap) return fd;
  // Two processes may find the same full file; the second must not rename
  // the fresh file the first one just started over the kept one, so the
  // rename happens only while the path still names the file measured here.
  struct stat named{};
  if (::stat(file.c_str(), &named) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev) {
    (void)::rename(file.c_str(), keptCopyPath(file).c_str());
  }
  const int fresh = base::openRegularFile(file, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fresh < 0) return fd;
  ::close(fd);
  return fresh;
}

BoundedAppender::BoundedAppender(std::string file, off_t cap) : file_(std::move(file)), cap_(cap) {}

BoundedAppender::~BoundedAppender() {
  if (fd_ >= 0) ::close(fd_);
}

bool BoundedAppender::open() {
  (void)boundInPlace(file_, cap_);
  return reopen();
}

bool BoundedAppender::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = base::openRegularFile(file_, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd_ < 0) return false;
  (void)lockDescriptor(fd_, LockMode::shared, LockWait::yes);
  return true;
}

void BoundedAppender::rotate() {
  struct stat open{}, named{};
  const bool measured = ::fstat(fd_, &open) == 0;
  if (::lstat(file_.c_str(), &named) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Another hand may have put a new file there (another appender for the
  // same file that rotated first): that one is not renamed over the copy.
  if (measured && named.st_ino == open.st_ino && named.st_dev == open.st_dev) {
    (void)::rename(file_.c_str(), keptCopyPath(file_).c_str());
  }
  if (!reopen()) return;
  // Still full (the rename was refused): the bound matters more than the
  // old lines.
  if (struct stat now{}; ::fstat(fd_, &now) == 0 && now.st_size >= cap_) (void)::ftruncate(fd_, 0);
}

bool BoundedAppender::append(std::string_view text) {
  bool rotated = false;
  while (!text.empty() && fd_ >= 0) {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return rotated;
    const off_t room = std::max<off_t>(0, cap_ - st.st_size);
    if (static_cast<off_t>(text.size()) <= room) {
      (void)writeAll(fd_, text);
      return rotated;
    }
    const std::size_t fits = static_cast<std::size_t>(room);
    if (const std::size_t nl = text.substr(0, fits).rfind('\n'); nl != std::string_view::npos) {
      (void)writeAll(fd_, text.substr(0, nl + 1));
      text.remove_prefix(nl + 1);
    } else if (st.st_size == 0) {
      // One line longer than the whole cap: cut it.
      (void)writeAll(fd_, text.substr(0, fits));
      text.remove_prefix(fits);
    }
    // Otherwise the line begins the fresh file.
    rotate();
    rotated = true;
  }
  return rotated;
}

bool boundInPlace(const std::string& file, off_t cap) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= cap) return false;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // A second process that measured the same full file would otherwise copy
  // the freshly truncated one over the copy the first just made.
  if (!lockDescriptor(fd, LockMode::exclusive, LockWait::no) || ::fstat(fd, &st) != 0 || st.st_size <= cap) {
    ::close(fd);
    return false;
  }
  const off_t from = st.st_size - cap;
  std::string tail = readFrom(fd, from, static_cast<std::size_t>(cap));
  // Start the copy at a whole line; a tail that is one long line stays as it is.
  if (const std::size_t nl = tail.find('\n'); nl != std::string::npos && nl + 1 < tail.size()) tail.erase(0, nl + 1);

  // The copy is written beside and renamed into place, so that a reader
  // never finds it half written.
  const std::string kept = keptCopyPath(file);
  const std::string temp = kept + ".tmp";
  (void)::unlink(temp.c_str());  // left by a bounding that died half-way; we hold the lock
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out >= 0) {
    const bool written = writeAll(out, tail);
    ::close(out);
    if (!written || ::rename(temp.c_str(), kept.c_str()) != 0) (void)::unlink(temp.c_str());
  }
  // Truncated even when the copy failed (a full volume): the bound matters
  // more than the old lines.
  (void)::ftruncate(fd, 0);
  ::close(fd);
  return true;
}

std::vector<std::string> tailLines(const std::string& file, std::size_t maxLines, std::size_t maxBytes) {
  std::vector<std::string> lines;
  bool whole = true;
  const std::string current = tailBytes(file, maxBytes, whole);
  splitLines(current, whole, lines);
  if (lines.size() < maxLines && whole) {
    bool keptWhole = true;
    const std::string kept = tailBytes(keptCopyPath(file), maxBytes, keptWhole);
    std::vector<std::string> older;
    splitLines(kept, keptWhole, older);
    // A kept copy cut off in the middle of a line (the writer was truncated
    // mid-line) still ends a line there.
    older.insert(older.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(older);
  }
  if (lines.size() > maxLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
  return lines;
}

}  // namespace runtime
