/*
 * Reads, writes and replaces files through plain system calls and tidies path strings without
 * touching the disk. The reading functions and writeFile open through openWithoutWaiting, which
 * reports the file's type so that FIFOs and devices can be turned away before any data moves.
 * replaceFile goes its own way, with a temporary file, a rename and a directory sync. Failures
 * come back as errors carrying errno, which is why errno is copied before a close that could
 * change it.
 */
#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace base {

namespace {

// Reads at most maxBytes from fd and closes it.
[[nodiscard]] Result<std::string> readAndClose(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  char buf[16384];
  // Stops quietly at maxBytes, so a result of exactly that size does not tell whether the file
  // went on; readRegularFileLimited asks for one byte more to find out.
  while (out.size() < maxBytes) {
    std::size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// An open that never waits (a FIFO's would, for its other end), with the
// type of what it opened; -1 with errno set.
int openWithoutWaiting(const std::string& path, int flags, mode_t mode, Links links, mode_t& type) {
  // O_NOCTTY keeps a terminal at this path from becoming the process's controlling one. O_NOFOLLOW
  // refuses a link in the last component; links in the directories before it are still followed.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0),
                        mode);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  type = st.st_mode & S_IFMT;
  // For a regular file the flag means nothing, but a descriptor handed to
  // another program (a client's output) should not surprise it.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

[[nodiscard]] Result<std::string> readUpTo(const std::string& path, std::size_t maxBytes, Links links) {
  mode_t type = 0;
  int fd = openWithoutWaiting(path, O_RDONLY, 0, links, type);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  // A directory is left to the read, which names it.
  if (type != S_IFREG && type != S_IFDIR) {
    ::close(fd);
    return std::unexpected(errnoError("open", path, EINVAL));
  }
  return readAndClose(fd, path, maxBytes);
}

}  // namespace

int openRegularFile(const std::string& path, int flags, mode_t mode, Links links) {
  mode_t type = 0;
  const int fd = openWithoutWaiting(path, flags, mode, links, type);
  if (fd < 0 || type == S_IFREG) return fd;
  ::close(fd);
  // Set after the close, so that the caller reads the reason for the refusal and not what close
  // left behind.
  errno = type == S_IFDIR ? EISDIR : EINVAL;
  return -1;
}

// A longer file is cut at maxBytes without an error, unlike in readRegularFileLimited.
Result<std::string> readFileLimited(const std::string& path, std::size_t maxBytes) {
  return readUpTo(path, maxBytes, Links::refuse);
}

Result<std::string> readFile(const std::string& path, Links links) {
  return readUpTo(path, static_cast<std::size_t>(-1), links);
}

bool isNotExist(const Error& err) { return err.code() == ENOENT; }

Result<std::string> readRegularFileLimited(const std::string& path, std::size_t maxBytes) {
  int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  // With a limit of 10, up to 11 bytes are read: a 10-byte file passes, while an 11th byte proves
  // the file too long and gives EFBIG. The largest size_t is passed unchanged, since adding one
  // would wrap to 0 and read nothing.
  Result<std::string> text = readAndClose(fd, path, maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1);
  if (text && text->size() > maxBytes) return std::unexpected(errnoError("read", path, EFBIG));
  return text;
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errnoError("mkdir", path, ENOTDIR));
  }
  // Parents are made first: "a/b/c" recurses to "a/b" and then "a", whose parent "." ends the
  // descent. For "a/b/" the parent is "a/b", so the mkdir below meets EEXIST and the directory
  // check accepts it.
  std::string parent = dirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    Status st2 = makeDirs(parent, mode);
    if (!st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Lost a race with another process creating it: fine if it is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errnoError("mkdir", path, e));
  }
  return {};
}

// Truncates and rewrites in place, so a failure part way leaves the file short; replaceFile keeps
// the old text until the new one is complete. The mode matters just when the file is created.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errnoError("write", path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errnoError("close", path, errno));
  return {};
}

namespace {
// Consulted by replaceFile alone; writeAll and writeFile go straight to the system's write.
WriteFn replaceWrite = nullptr;

bool writeAllWith(WriteFn fn, int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = fn(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked, as on a nearly full disk; the loop goes on from
    // where it stopped.
    off += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool writeAll(int fd, std::string_view data) { return writeAllWith(::write, fd, data); }

Status syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errnoError("fsync", dir, err));
  return {};
}

Status replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto failed = [&tmp](const char* op, const std::string& what, int err) -> Status {
    ::unlink(tmp.c_str());
    return std::unexpected(errnoError(op, what, err));
  };
  // Clears what a killed run left, which O_EXCL would otherwise trip over. The name is fixed per
  // target, so two writers of one path must not overlap.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed("unlink", tmp, errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed("open", tmp, errno);
  bool ok = writeAllWith(replaceWrite != nullptr ? replaceWrite : ::write, fd, text);
  const char* op = "write";
  // The creation mask can strip bits from the mode given to open; fchmod sets it exactly, before
  // the file gets its final name.
  if (ok && !(ok = ::fchmod(fd, mode) == 0)) op = "chmod";
  if (ok && !(ok = ::fsync(fd) == 0)) op = "fsync";
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    op = "close";
    err = errno;
  }
  if (!ok) return failed(op, tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename", tmp + " " + path, errno);
  // The rename is a change to the directory, so that is synced too. An error from here comes with
  // the new text already in place.
  return syncDirectory(dirName(path));
}

void setReplaceWriteForTest(WriteFn fn) { replaceWrite = fn; }

// A file that is already gone counts as removed.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoError("remove", path, errno));
  return {};
}

// Works on the text alone, so ".." after a symbolic link drops the link's name and does not visit
// its target's parent.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it. With none left, it is dropped under the root and kept
      // in a relative path: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" yields "/"; without it the empty rest would clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // Skipped parts add no slash, so an empty first part does not turn the result into an absolute
    // path: "" and "a" give "a".
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // Returned before cleanPath, which would make "." of it.
  if (joined.empty()) return "";
  return cleanPath(joined);
}

}  // namespace base
