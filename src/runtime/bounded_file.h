// Files that must not grow without end, each with one older copy beside it
// ("<file>.1"), and reading back their last lines across both.
//
// Two ways to bound, for two kinds of writer:
// - rotateByRename, for a writer that opens the file for every line (the
//   activity log): the full file becomes the copy and the writer starts a
//   new one;
// - boundInPlace, for a writer that holds the file open for its whole life
//   with O_APPEND (a tunnel client's output): renaming would leave it
//   writing into the copy, so the file's last part is copied out and the
//   file is truncated under it; its next write lands at the new end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace runtime {

// "<file>.1", the one older part that is kept.
std::string keptCopyPath(const std::string& file);

// fd is open on file for appending. At cap or more, file becomes its kept
// copy (replacing the older one) and a fresh file is opened; returns the
// descriptor to write to (fd itself, or the fresh one with fd closed).
int rotateByRename(int fd, const std::string& file, off_t cap);

// When file is larger than cap: its last cap bytes, from the first line
// start in them, replace the kept copy, and file is truncated to nothing.
// A stat and nothing else while the file is small. One process at a time
// bounds a file (a lock on the file itself; a busy file is left to the
// other); lines the writer adds between the copy and the truncation are
// lost. Returns whether it cut the file (so that lines may have left it).
bool boundInPlace(const std::string& file, off_t cap);

// The last maxLines lines of the kept copy and the file together, oldest
// first, read from at most the last maxBytes of each. A line cut by that
// limit is dropped; a last line without its line feed is kept.
std::vector<std::string> tailLines(const std::string& file, std::size_t maxLines, std::size_t maxBytes);

}  // namespace runtime
