#include "runtime/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runtime/paths.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace runtime {
namespace {

TEST(RedactLogLine, MasksSecretValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Keys in any letter case; key and separator kept as written.
      {"password=abc", "password=***"},
      {"login PassWord=abc ok", "login PassWord=*** ok"},
      {"VKEY:abc", "VKEY:***"},
      {"verify_key=abc", "verify_key=***"},
      {"VerifyKey=abc", "VerifyKey=***"},
      // Separators with blanks around them (ASCII white space).
      {"password = abc", "password = ***"},
      {"vkey\t:\tabc", "vkey\t:\t***"},
      {"password\r\n=\fabc", "password\r\n=\f***"},
      // Vertical tab is no white space here: no separator, nothing masked.
      {"password\v=abc", "password\v=abc"},
      // Bracketed values are masked whole, brackets included.
      {"vkey=[a b, c] rest", "vkey=*** rest"},
      {"password: [] x", "password: *** x"},
      // Without a closing bracket the plain rule applies.
      {"password=[abc def", "password=*** def"},
      // The value ends at & white space , ; < >.
      {"url?vkey=s3cr3t&client=7", "url?vkey=***&client=7"},
      {"password=a b", "password=*** b"},
      {"password=a,b", "password=***,b"},
      {"password=a;b", "password=***;b"},
      {"<p>password=a<br>", "<p>password=***<br>"},
      {"password=a>b", "password=***>b"},
      // Every occurrence.
      {"vkey=1 password=2 verify_key=3", "vkey=*** password=*** verify_key=***"},
      // Not a whole word: a letter, digit or underscore glued on either side.
      {"mypassword=abc", "mypassword=abc"},
      {"password2=abc", "password2=abc"},
      {"_vkey=abc", "_vkey=abc"},
      {"vkey_=abc", "vkey_=abc"},
      {"verify__key=abc", "verify__key=abc"},
      {"verify-key=abc", "verify-key=abc"},
      // Other characters do bound a word.
      {"-password=abc", "-password=***"},
      {"(password:\"abc\") next", "(password:*** next"},
      // Nothing to mask.
      {"password", "password"},
      {"password=", "password="},
      {"password: ", "password: "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactLogLine(c.in), c.want);
  }
}

TEST(RedactLogLine, MasksNonAsciiValuesWhole) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"password=密码 ok", "password=*** ok"},
      // An invalid byte is part of the value like any other character.
      {"password=ab\xff" "cd ok", "password=*** ok"},
      {"vkey=\xc3 tail", "vkey=*** tail"},
      // Unicode case folding: KELVIN SIGN is a k, LONG S an s.
      {"v\xE2\x84\xAA" "ey=abc", "v\xE2\x84\xAA" "ey=***"},
      {"pa\xC5\xBF" "sword=abc", "pa\xC5\xBF" "sword=***"},
      // A non-ASCII letter is no word character: the key still stands alone.
      {"é" "password=abc", "é" "password=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactLogLine(c.in), c.want);
  }
}

class WriteLog : public ::testing::Test {
 protected:
  WriteLog() : oldMask_(::umask(022)) {}
  ~WriteLog() override { ::umask(oldMask_); }
  std::string logFile() const { return dir_.file("var/logs/npc.log"); }

  testutil::TempDir dir_;
  // One directory below the data directory, so that making it shows.
  testutil::ScopedPaths paths_{[this] {
    Paths p = testutil::pathsUnder(dir_);
    p.logFile = logFile();
    return p;
  }()};
  mode_t oldMask_;
};

TEST_F(WriteLog, AppendsOneMaskedLinePerCall) {
  writeLog("  \tlogin failed password=hunter2\n");
  writeLog("second");
  EXPECT_THAT(testutil::readFile(logFile()),
              testing::MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] "
                                    "login failed password=\\*\\*\\*\n"
                                    "\\[[0-9-]{10} [0-9:]{8}\\] second\n"));
  EXPECT_EQ(testutil::modeOf(dir_.file("var/logs")), 0750);
  EXPECT_EQ(testutil::modeOf(logFile()), 0640);
}

// A value with a line feed must not forge a line of its own, and no control
// character reaches the file as it is.
TEST_F(WriteLog, EscapesControlCharactersSoAnEntryStaysOneLine) {
  writeLog(std::string("node a:1\n[2024-01-01 00:00:00] tunnel reconnected\r\t\x01\x7f") + '\0' + "end");
  EXPECT_THAT(testutil::readFile(logFile()),
              testing::MatchesRegex("\\[[0-9-]{10} [0-9:]{8}\\] node a:1\\\\n\\[2024-01-01 00:00:00\\] tunnel "
                                    "reconnected\\\\r\\\\t\\\\x01\\\\x7f\\\\x00end\n"));
  writeLog("password=sec\nret");
  EXPECT_THAT(testutil::readFile(logFile()), testing::HasSubstr("] password=***\\nret\n"));
}

TEST_F(WriteLog, KeepsWhatIsThere) {
  testutil::writeFile(logFile(), "old line\n");
  writeLog("new");
  EXPECT_THAT(testutil::readFile(logFile()), testing::MatchesRegex("old line\n\\[[0-9-]{10} [0-9:]{8}\\] new\n"));
}

TEST_F(WriteLog, RotatesAtOneMebibyteKeepingOneOldFile) {
  const std::string full(1 << 20, 'x');
  testutil::writeFile(logFile(), full);
  testutil::writeFile(logFile() + ".1", "oldest\n");
  writeLog("after the cap");
  EXPECT_EQ(testutil::readFile(logFile() + ".1"), full);  // the oldest file is gone
  EXPECT_THAT(testutil::readFile(logFile()), testing::MatchesRegex("\\[[0-9-]{10} [0-9:]{8}\\] after the cap\n"));
  EXPECT_EQ(testutil::modeOf(logFile()), 0640);

  // Just below the cap the line is appended.
  testutil::writeFile(logFile(), std::string((1 << 20) - 1, 'y'));
  writeLog("still room");
  EXPECT_EQ(testutil::readFile(logFile() + ".1"), full);
  EXPECT_GT(testutil::readFile(logFile()).size(), std::size_t{1} << 20);
}

TEST_F(WriteLog, BlankMessageWritesAndCreatesNothing) {
  writeLog("");
  writeLog(" \t\r\n\u3000");
  EXPECT_FALSE(testutil::exists(dir_.file("var")));
}

TEST_F(WriteLog, FailureIsSilent) {
  // The log's directory cannot be created: a file stands in its way.
  testutil::writeFile(dir_.file("var/logs"), "");
  writeLog("lost");
  EXPECT_EQ(testutil::readFile(dir_.file("var/logs")), "");
  // Unresolved paths: nothing to write to.
  setPathsForTest({});
  writeLog("lost too");
}

}  // namespace
}  // namespace runtime
