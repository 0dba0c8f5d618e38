// Fixture pieces shared by the state tests: a temporary directory per test
// with the process paths pointed into it, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "runtime/paths.h"
#include "test_paths.h"

namespace state::testing {

// The content of a file, or nullopt when it cannot be read.
inline std::optional<std::string> fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes text to path, creating its parents.
inline void putFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Permission bits, or -1 when the file does not exist.
inline int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline bool exists(const std::string& path) { return fileMode(path) != -1; }

// A fresh directory with install, data and configuration paths inside it.
// Nothing below the root exists yet. The directory stays behind when the
// test failed, for inspection.
class StateTest : public ::testing::Test {
 protected:
  void setConfigFile(std::string path) {
    runtime::Paths p = runtime::paths();
    p.configFile = std::move(path);
    runtime::setPathsForTest(p);
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
};

}  // namespace state::testing
