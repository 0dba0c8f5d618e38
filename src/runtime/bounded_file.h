// Files that must not grow without end, each with one older copy beside it
// ("<file>.1"), and reading back their last lines across both.
//
// Three ways to bound, for three kinds of writer:
// - rotateByRename, for a writer that opens the file for every line (the
//   activity log): the full file becomes the copy and the writer starts a
//   new one;
// - BoundedAppender, for the one process that writes what another produces
//   (a tunnel client's output, passed on from a pipe): it measures before
//   each write, so the bound holds at every moment however fast the text
//   comes;
// - boundInPlace, for a writer that holds the file open for its whole life
//   with O_APPEND (a tunnel client given the file itself): renaming would
//   leave it writing into the copy, so the file's last part is copied out
//   and the file is truncated under it; its next write lands at the new
//   end. Between two boundings such a file grows as fast as it is written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// "<file>.1", the one older part that is kept.
std::string keptCopyPath(const std::string& file);

// fd is open on file for appending. At cap or more, file becomes its kept
// copy (replacing the older one) and a fresh file is opened; returns the
// descriptor to write to (fd itself, or the fresh one with fd closed).
int rotateByRename(int fd, const std::string& file, off_t cap);

// Appends to file and keeps it at most cap bytes: text that would pass the
// cap is written up to its last line end within it, the full file becomes
// the kept copy (replacing the older one) and a fresh file takes the rest,
// so the two together never hold more than twice cap and a line is cut only
// when it is longer than cap. While open it holds a shared lock on its file,
// which keeps boundInPlace of other processes away from it. A file that has
// been removed is not created again: what follows is dropped (the logs were
// cleared on purpose, with their account). Not thread-safe.
class BoundedAppender {
 public:
  BoundedAppender(std::string file, off_t cap);
  ~BoundedAppender();
  BoundedAppender(const BoundedAppender&) = delete;
  BoundedAppender& operator=(const BoundedAppender&) = delete;

  // Opens (creating it, mode 0640) and first bounds in place a file that
  // some other writer left over the cap. false when it cannot be opened.
  bool open();
  // Writes the text, as said above; a write the volume refuses is dropped.
  // Returns whether the file became its kept copy on the way.
  bool append(std::string_view text);

 private:
  bool reopen();
  void rotate();

  std::string file_;
  off_t cap_;
  int fd_ = -1;
};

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
