#include "runtime/bounded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace runtime {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

off_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void append(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

// "line 0001 xxxx...\n": fixed width, so offsets are easy to reason about.
std::string numberedLines(int from, int to, std::size_t width) {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  return out;
}

TEST(BoundInPlace, KeepsTheLastPartAndTheWriterGoesOnAtTheNewEnd) {
  testutil::TempDir dir;
  const std::string file = dir.file("client.log");
  // The writer holds the file open with O_APPEND for its whole life, as a
  // client does with its standard output.
  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(writer, 0);
  append(writer, numberedLines(0, 100, 100));  // 10,000 bytes

  EXPECT_FALSE(boundInPlace(file, 10000));  // at the cap, not past it: a stat, nothing else
  EXPECT_EQ(sizeOf(file), 10000);
  EXPECT_EQ(sizeOf(keptCopyPath(file)), -1);

  append(writer, numberedLines(100, 130, 100) + "partial");
  EXPECT_TRUE(boundInPlace(file, 4050));  // lines left: the caller may prune what they held
  // The copy starts at the first whole line within the last 4050 bytes and
  // ends with what was written last.
  const std::string kept = readAll(keptCopyPath(file));
  EXPECT_EQ(kept, numberedLines(90, 130, 100) + "partial");
  EXPECT_EQ(sizeOf(file), 0);

  append(writer, "after\n");
  EXPECT_EQ(readAll(file), "after\n");  // no hole: the next write landed at offset 0
  std::string last = numberedLines(129, 130, 100);
  last.pop_back();
  EXPECT_EQ(tailLines(file, 3, 1 << 20), (std::vector<std::string>{last, "partial", "after"}));
  ::close(writer);
}

TEST(BoundInPlace, LeavesWhatIsNotARegularFileAlone) {
  testutil::TempDir dir;
  const std::string target = dir.file("target");
  testutil::writeFile(target, std::string(5000, 'a'));
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(boundInPlace(dir.file("link"), 100));
  EXPECT_FALSE(boundInPlace(dir.file("missing"), 100));
  EXPECT_EQ(sizeOf(target), 5000);
  EXPECT_EQ(sizeOf(dir.file("link.1")), -1);
}

// Text in pieces of every size, as a pipe hands them over: after each the
// file and its copy together stay within twice the cap, every line is
// whole in one of them (a cut only inside a line longer than the cap), and
// the newest text is always at the file's end.
TEST(BoundedAppender, KeepsItsBoundAtEachWriteAndCutsAtLineEnds) {
  testutil::TempDir dir;
  const std::string file = dir.file("client.log");
  constexpr off_t kCap = 1000;
  BoundedAppender out(file, kCap);
  ASSERT_TRUE(out.open());
  std::string all;
  for (int i = 0; i < 400; ++i) all += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), '.') + "\n";
  int rotations = 0;
  for (std::size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece * 7 % 1500 + 1) {
    rotations += out.append(all.substr(at, piece)) ? 1 : 0;
    const std::string written = all.substr(0, at + piece);
    const std::string kept = readAll(keptCopyPath(file)), current = readAll(file);
    ASSERT_LE(current.size(), static_cast<std::size_t>(kCap)) << at;
    ASSERT_LE(kept.size(), static_cast<std::size_t>(kCap)) << at;
    // The newest text at the end, the two parts one run of it, the copy
    // whole lines (the file starts at a line start).
    ASSERT_TRUE(written.ends_with(kept + current)) << at;
    ASSERT_TRUE(kept.empty() || kept.ends_with("\n")) << at;
    const std::size_t from = written.size() - kept.size() - current.size();
    ASSERT_TRUE(from == 0 || written[from - 1] == '\n') << at;
  }
  EXPECT_GT(rotations, 5);

  // A line longer than the cap is cut; the file goes on after it.
  EXPECT_TRUE(out.append(std::string(2500, 'L') + "\nshort\n"));
  EXPECT_EQ(readAll(file), std::string(500, 'L') + "\nshort\n");
  EXPECT_EQ(readAll(keptCopyPath(file)), std::string(kCap, 'L'));
}

// A file some other writer left over the cap is bounded in place first; a
// removed file is not made again (the logs were cleared on purpose).
TEST(BoundedAppender, StartsWithinTheCapAndStopsWhenItsFileIsRemoved) {
  testutil::TempDir dir;
  const std::string file = dir.file("client.log");
  testutil::writeFile(file, numberedLines(0, 100, 100));
  BoundedAppender out(file, 2000);
  ASSERT_TRUE(out.open());
  EXPECT_EQ(sizeOf(file), 0);
  EXPECT_EQ(readAll(keptCopyPath(file)), numberedLines(81, 100, 100));
  // Another process's bounding leaves the file of a live appender alone.
  out.append(numberedLines(0, 19, 100));
  EXPECT_FALSE(boundInPlace(file, 1000));
  EXPECT_EQ(sizeOf(file), 1900);

  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::unlink(keptCopyPath(file).c_str()), 0);
  out.append(numberedLines(19, 60, 100));
  out.append("later\n");
  EXPECT_EQ(sizeOf(file), -1);
  EXPECT_EQ(sizeOf(keptCopyPath(file)), -1);

  // A FIFO in its place is no file to write to.
  ASSERT_EQ(::mkfifo(file.c_str(), 0640), 0);
  BoundedAppender fifo(file, 2000);
  EXPECT_FALSE(fifo.open());
}

TEST(TailLines, ReadsAcrossTheKeptCopyOldestFirst) {
  testutil::TempDir dir;
  const std::string file = dir.file("a.log");
  struct Case {
    const char* name;
    std::string kept;  // empty: no kept copy
    std::string current;
    std::size_t maxLines;
    std::size_t maxBytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"current alone has enough", "k1\nk2\n", "c1\nc2\nc3\n", 2, 1024, {"c2", "c3"}},
      {"older part fills up", "k0\nk1\nk2\n", "c1\n", 3, 1024, {"k1", "k2", "c1"}},
      {"a last line without its line feed counts", "", "c1\nc2", 5, 1024, {"c1", "c2"}},
      {"the byte limit ending at a line start keeps that line", "", "first\nsecond\nthird\n", 5, 13, {"second", "third"}},
      {"a line cut by the byte limit is dropped", "", "first\nsecond\nthird\n", 5, 12, {"third"}},
      {"the kept copy is not read past a cut current file", "k1\n", "aa\nbb\ncc\n", 5, 6, {"bb", "cc"}},
      {"nothing at all", "", "", 5, 1024, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(file, c.current);
    if (c.kept.empty()) {
      ::unlink(keptCopyPath(file).c_str());
    } else {
      testutil::writeFile(keptCopyPath(file), c.kept);
    }
    EXPECT_EQ(tailLines(file, c.maxLines, c.maxBytes), c.want);
  }
}

}  // namespace
}  // namespace runtime
