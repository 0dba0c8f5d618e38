/*
 * Exercises the path and file helpers against real objects in a temporary directory. One test runs
 * tables of paths through the lexical functions, and one checks that a missing file yields an
 * error naming its path. The longest one puts a regular file, a FIFO, a directory, a link and a
 * bound socket in place, opens them under different flags and link rules, and compares errno with
 * the table. It ends by pointing the whole-file helpers at the FIFO, where a waiting open would
 * hang the test rather than fail it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "temp_dir.h"

namespace base {
namespace {

TEST(File, CleanAndJoin) {
  struct Case { const char* in; const char* want; };
  // The root has no parent, so "/../a" keeps "/a", while the relative "a/../.." has to keep one
  // ".." because it leaves its starting point. An empty path reads as ".".
  const Case cases[] = {
      {"/var/apps//quorvelan/", "/var/apps/quorvelan"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"", "."}, {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
  EXPECT_EQ(joinPath({"/var/apps/quorvelan", "target"}), "/var/apps/quorvelan/target");
  EXPECT_EQ(joinPath({"/opt/q/", "conf", "config.json"}), "/opt/q/conf/config.json");
  EXPECT_EQ(dirName("/a/b/config.json"), "/a/b");
  EXPECT_EQ(dirName("/config.json"), "/");
}

TEST(File, MissingFileIsRecognisable) {
  Result<std::string> r = readFile("/nonexistent-dir-for-test/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_NE(r.error().text().find("/nonexistent-dir-for-test/x"), std::string::npos);
}

// Whatever stands at a state file's place, opening it never waits (a FIFO
// would block open() until its other end is opened) and only a regular
// file is read or written.
TEST(File, OnlyARegularFileIsOpenedAndTheOpenNeverWaits) {
  testutil::TempDir dir;
  const std::string regular = dir.file("regular"), fifo = dir.file("fifo"), sub = dir.file("dir"),
                    link = dir.file("link"), socket = dir.file("socket");
  testutil::writeFile(regular, "text\n");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(sub);
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy stops one byte short of the array, so sun_path stays
  // terminated however long the temporary path is.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's name in the file system; the test needs no listen() or
  // peer.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    int flags;
    Links links;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {regular, O_RDONLY, Links::refuse, 0},
      {regular, O_WRONLY | O_APPEND, Links::refuse, 0},
      {fifo, O_RDONLY, Links::refuse, EINVAL},
      {fifo, O_WRONLY | O_APPEND | O_CREAT, Links::refuse, ENXIO},  // nobody reads it: refused at once
      {fifo, O_RDONLY, Links::follow, EINVAL},
      {sub, O_RDONLY, Links::refuse, EISDIR},
      {link, O_RDONLY, Links::refuse, ELOOP},
      {link, O_RDONLY, Links::follow, 0},
      {socket, O_RDONLY, Links::refuse, ENXIO},
      {"/dev/null", O_RDONLY, Links::follow, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    // Cleared so that a value left by the previous case cannot pass for this one's error.
    errno = 0;
    const int fd = openRegularFile(c.path, c.flags, 0600, c.links);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      // The open must not wait, yet the caller gets a descriptor whose reads and writes do block.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  // The readers and the writer of whole files, on the FIFO.
  EXPECT_FALSE(readFile(fifo));
  EXPECT_FALSE(readFileLimited(fifo, 100));
  EXPECT_FALSE(readRegularFileLimited(fifo, 100));
  EXPECT_FALSE(writeFile(fifo, "x", 0600));
  ::close(listener);
}

}  // namespace
}  // namespace base
