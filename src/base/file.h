// Small file-system helpers whose errors name the operation and the path.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Whether the last component of a path may be a symbolic link. The files of
// the data and configuration directories are never opened through one: the
// application's user controls those directories, and a link there could
// point us at any file we may read or write.
enum class Links { follow, refuse };

// The whole file; the open never waits, and a FIFO, socket or device is
// refused (EINVAL, as by openRegularFile). Errors carry errno
// (Error::code) so that callers can tell "does not exist" apart (a refused
// link reads as ELOOP).
[[nodiscard]] Result<std::string> readFile(const std::string& path, Links links = Links::follow);
// Never more than maxBytes, and never through a link: it serves the state
// files of the data directory and /proc.
[[nodiscard]] Result<std::string> readFileLimited(const std::string& path, std::size_t maxBytes);
bool isNotExist(const Error& err);
// Reads a state file that anyone with access to the directory could have
// replaced: only a regular file is read (a FIFO or a device in its place
// would block or never end), at most maxBytes of it. The open does not wait
// for a writer, and a symbolic link is not followed. A larger file fails with "file too large" and
// code() EFBIG; something else than a regular file with EINVAL.
[[nodiscard]] Result<std::string> readRegularFileLimited(const std::string& path, std::size_t maxBytes);

// Opens a file that someone else could have replaced: only a regular file,
// and the open never waits. A FIFO in its place would block open() itself
// until a writer (or reader) comes, a device would never end; neither is
// ever one of our files. flags: the access mode and any of O_APPEND,
// O_CREAT, O_EXCL, O_TRUNC; close-on-exec always, a symbolic link refused
// (ELOOP) unless links is follow. The descriptor is a blocking one. -1 with
// errno set; EINVAL for what is no regular file.
int openRegularFile(const std::string& path, int flags, mode_t mode = 0, Links links = Links::refuse);

// Creates the directory and its parents with mode where missing.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);
// Opens (creating with mode, or truncating) and writes the whole text; a
// link at that name is refused (ELOOP), never followed, and only a regular
// file is written (openRegularFile).
[[nodiscard]] Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Writes the whole text to an open descriptor, through interruptions.
bool writeAll(int fd, std::string_view data);
// Forces a directory's entries to stable storage (after a rename in it).
[[nodiscard]] Status syncDirectory(const std::string& dir);
// Replaces a file whole: writes <path>.tmp (one left by a killed writer is
// removed first, and the new one is created afresh, never through a link),
// sets mode whatever the creation mask left, forces it to stable storage,
// renames it over the file and forces the directory too. Whatever stops it
// half-way (a kill, a power cut, a full disk) leaves the old file or the
// new one, never a mix; a failure removes the temporary file, which may
// hold a secret.
[[nodiscard]] Status replaceFile(const std::string& path, std::string_view text, mode_t mode);
// Test hook: the write(2) that replaceFile goes through (nullptr: the
// system's), so that a test can make the disk full.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);
void setReplaceWriteForTest(WriteFn fn);

// Removes a file; a missing file is no error.
[[nodiscard]] Status removeFile(const std::string& path);

// The directory part of a path, lexically cleaned ("/a/b/c" -> "/a/b").
std::string dirName(std::string_view path);
// Joins with "/" and cleans lexically: duplicate slashes, "." and "..", no
// trailing slash.
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string cleanPath(std::string_view path);

}  // namespace base
