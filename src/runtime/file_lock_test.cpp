#include "runtime/file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "temp_dir.h"

namespace runtime {
namespace {

// flock locks belong to the open file, so a second open in the same process
// stands for another process here.
TEST(FileLock, ExclusiveExcludesEveryOtherAndSharedOnlyExclusive) {
  testutil::TempDir dir;
  const std::string path = dir.file("a.lock");
  {
    FileLock first(path, LockMode::exclusive, LockWait::no);
    ASSERT_TRUE(first.held());
    FileLock second(path, LockMode::shared, LockWait::no);
    EXPECT_TRUE(second.opened());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  FileLock reader(path, LockMode::shared, LockWait::no);
  FileLock another(path, LockMode::shared, LockWait::no);
  EXPECT_TRUE(reader.held());
  EXPECT_TRUE(another.held());
  FileLock writer(path, LockMode::exclusive, LockWait::no);
  EXPECT_FALSE(writer.held());
}

TEST(FileLock, ReleasedWhenMovedFromAndDestroyed) {
  testutil::TempDir dir;
  const std::string path = dir.file("a.lock");
  {
    FileLock first(path, LockMode::exclusive, LockWait::no);
    FileLock moved(std::move(first));
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(FileLock(path, LockMode::exclusive, LockWait::no).held());
  }
  EXPECT_TRUE(FileLock(path, LockMode::exclusive, LockWait::no).held());
}

// A link planted in its place must not make the program create or lock a
// file elsewhere.
TEST(FileLock, NeverFollowsALink) {
  testutil::TempDir dir;
  const std::string target = dir.file("elsewhere");
  std::filesystem::create_symlink(target, dir.file("a.lock"));
  FileLock lock(dir.file("a.lock"), LockMode::exclusive, LockWait::yes);
  EXPECT_FALSE(lock.opened());
  EXPECT_EQ(lock.error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace runtime
