// Whether a path names something this program could run: the file status
// (following symbolic links) is readable, the entry is not a directory, and
// at least one of the three execute bits is set. Whether the running user
// may execute it is deliberately not asked: the check reports what is
// installed, and running it tells the rest.
#pragma once

#include <string>
#include <sys/stat.h>

namespace diagnostic {

inline bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace diagnostic
