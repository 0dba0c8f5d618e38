/*
 * Checks the lexical path helpers against fixed pairs of input and result, and the error from
 * reading a missing file.
 */
#include "base/file.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(File, CleanAndJoin) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"/var/apps//quorvelan/", "/var/apps/quorvelan"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"", "."}, {"/", "/"},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, since the cases share one assertion.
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
  // ASSERT ends the test here on failure, because error() may not be called on a successful
  // Result.
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_NE(r.error().text().find("/nonexistent-dir-for-test/x"), std::string::npos);
}

}  // namespace
}  // namespace base
