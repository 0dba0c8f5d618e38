// A file of the data directory replaced whole: written to <path>.tmp
// (created afresh, never through a link), forced to disk, renamed over the
// file and the directory forced too. Whatever stops it half-way (a kill, a
// full disk) leaves the old file as it was; a failure removes the
// temporary file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace alert {

[[nodiscard]] base::Status writeWhole(const std::string& path, std::string_view text, mode_t mode = 0600);

// Test hook: the write(2) the files go through (nullptr: the system's), so
// that a test can make the disk full.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);
void setWriteForTest(WriteFn fn);

}  // namespace alert
