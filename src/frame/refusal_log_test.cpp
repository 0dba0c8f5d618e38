#include "frame/refusal_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace frame {
namespace {

class RefusalLog : public ::testing::Test {
 protected:
  RefusalLog() { std::filesystem::create_directories(dir_.file("var")); }

  std::string log() const {
    return std::filesystem::exists(dir_.file("var/npc.log")) ? testutil::readFile(dir_.file("var/npc.log")) : "";
  }
  long lines() const {
    const std::string text = log();
    return std::count(text.begin(), text.end(), '\n');
  }

  // The minute the test's refusals come in: the next one by the wall
  // clock. A flush skips a counts file written in the minute it is told is
  // now, and the file's time is the wall clock's: from a minute already
  // under way, a test that ran past its end would find its file written in
  // the minute it flushes for, and nothing logged.
  static std::int64_t testMinute() {
    const std::int64_t now = base::nowUnix();
    return now - now % 60 + 60;
  }

  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
};

// A foreign page posting as fast as it can must not push the owner's lines
// out of the log: a minute of it is two lines per origin.
TEST_F(RefusalLog, AFloodIsOneLineAndOneCountPerOriginAndMinute) {
  const std::int64_t minute = testMinute();
  for (int i = 0; i < 2000; ++i) logRefusal("origin \"https://evil.example\"", "refused: the first one", minute);
  for (int i = 0; i < 10; ++i) logRefusal("origin \"https://other.example\"", "refused: another origin", minute + 59);
  EXPECT_EQ(lines(), 2) << log();
  flushRefusals(minute + 30);  // the minute is not over: nothing to tell yet
  EXPECT_EQ(lines(), 2) << log();

  flushRefusals(minute + 60);
  const std::string text = log();
  EXPECT_EQ(lines(), 4) << text;
  EXPECT_NE(text.find("refused 1999 more requests from origin \"https://evil.example\" in the minute from " +
                      base::localTimeText(minute)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refused 9 more requests from origin \"https://other.example\""), std::string::npos) << text;
  flushRefusals(minute + 120);
  EXPECT_EQ(lines(), 4) << log();

  // A new minute starts afresh.
  logRefusal("origin \"https://evil.example\"", "refused: the next minute", minute + 60);
  EXPECT_EQ(lines(), 5) << log();
}

TEST_F(RefusalLog, ManySourcesShareOneCountPastTheLimit) {
  const std::int64_t minute = testMinute();
  for (int i = 0; i < 500; ++i) logRefusal("origin " + std::to_string(i), "refused from " + std::to_string(i), minute);
  EXPECT_EQ(lines(), static_cast<long>(kSourcesPerMinute)) << log();
  flushRefusals(minute + 60);
  EXPECT_NE(log().find("refused " + std::to_string(500 - kSourcesPerMinute) + " more requests from (other sources)"),
            std::string::npos)
      << log();
  EXPECT_EQ(lines(), static_cast<long>(kSourcesPerMinute) + 1) << log();
}

}  // namespace
}  // namespace frame
