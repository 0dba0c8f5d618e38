#include "state/timestamps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "base/text.h"
#include "page/page.h"
#include "supervisor/owner.h"
#include "runtime/paths.h"
#include "state/test_util.h"

namespace state {
namespace {

using supervisor::fillTimes;

using testing::exists;
using testing::fileMode;
using testing::fileText;
using testing::putFile;

// Every test here runs eight hours east of UTC, without summer time.
class TimestampsTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    StateTest::TearDown();
  }
  std::string varFile(const char* name) const { return runtime::paths().varDir + "/" + name; }

 private:
  std::optional<std::string> oldTZ_;
};

// Two separate checks reject input: a non-digit such as the newline in "5\n" fails before any
// conversion, while 9223372036854775808 passes that check and fails in from_chars as out of range.
// Leading zeros are accepted, so "007" gives 7.
TEST(StrconvAtoi, AcceptsOnlyDigits) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},  // beyond int64: an error, never a wrapped value
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5\n", false, 0},
      {"17e8", false, 0},
      {"1.0", false, 0},
      {"\xd9\xa1", false, 0},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::int64_t> got = strconvAtoi(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Itoa, WritesDecimal) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(7), "7");
  EXPECT_EQ(itoa(1234567890123), "1234567890123");
  EXPECT_EQ(itoa(INT64_MAX), "9223372036854775807");
}

// Each field is cut down, not rounded. For 3 days and 2 hours, 266400 seconds give 74 hours, hence
// 74 / 24 = 3 days and 74 % 24 = 2 hours; another 59 seconds change nothing. Days are the largest
// unit, so 400 days stay 400.
TEST_F(TimestampsTest, ElapsedTimeText) {
  const char* start = "2024-03-05 07:08:09";
  const std::int64_t from = connectStartUnix(start);
  // 07:08:09 here is 23:08:09 UTC on the day before. Every row adds to this value, so a wrong zone
  // stops the test at once.
  ASSERT_EQ(from, 1709593689);
  struct Case {
    std::int64_t elapsed;
    const char* want;
  };
  const Case cases[] = {
      {0, "0分钟"},
      {59, "0分钟"},
      {60, "1分钟"},
      {61 * 60, "1小时 1分钟"},
      {24 * 3600 - 1, "23小时 59分钟"},
      {24 * 3600, "1天 0分钟"},
      {25 * 3600 + 3 * 60, "1天 1小时 3分钟"},
      {3 * 86400 + 2 * 3600, "3天 2小时 0分钟"},
      {3 * 86400 + 2 * 3600 + 59, "3天 2小时 0分钟"},
      {400 * 86400 + 5 * 60, "400天 5分钟"},
      {-1, "-"},  // a start in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(formatDurationAt(start, from + c.elapsed), c.want);
  }
  // Zero days and zero hours are left out, but minutes are written even when zero, so the text is
  // not empty.
  EXPECT_EQ(fmtDuration(0, 0, 0), "0分钟");
  EXPECT_EQ(fmtDuration(2, 0, 7), "2天 7分钟");
}

// The rows cover field ranges, digit counts, separators and surrounding text. 2024-02-29 passes
// because 2024 is a leap year, 2023-02-29 does not. Without the range checks, mktime would
// normalise 2024-04-31 to May 1 instead of failing.
TEST_F(TimestampsTest, StartTextParsesOnlyAsExactLocalTimeText) {
  struct Case {
    const char* text;
    std::int64_t wantUnix;  // 0: does not parse
  };
  const Case cases[] = {
      {"1970-01-01 08:00:01", 1},
      {"1970-01-01 07:59:59", -1},  // one second before the epoch is still a valid moment
      {"2024-02-29 00:00:00", 1709136000},
      {"2023-02-29 00:00:00", 0},
      {"2024-04-31 00:00:00", 0},
      {"2024-13-01 00:00:00", 0},
      {"2024-00-10 00:00:00", 0},
      {"2024-03-00 00:00:00", 0},
      {"2024-03-05 24:00:00", 0},
      {"2024-03-05 23:60:00", 0},
      {"2024-03-05 23:59:60", 0},
      {"2024-3-05 07:08:09", 0},
      {"2024-03-05 7:08:09", 0},
      {"2024-03-05  07:08:09", 0},
      {"2024-03-05T07:08:09", 0},
      {"2024-03-05 07:08:09.5", 0},
      {"2024-03-05 07:08:09 ", 0},
      {" 2024-03-05 07:08:09", 0},
      {"+024-03-05 07:08:09", 0},
      {"2024-03-05", 0},
      {"-", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connectStartUnix(c.text), c.wantUnix);
    // The fixed now lies in 2033, later than every date in the table, so "-" comes from the failed
    // parse and not from a start in the future.
    if (c.wantUnix == 0) {
      EXPECT_EQ(formatDurationAt(c.text, 2000000000), "-");
    }
  }
}

TEST_F(TimestampsTest, ConnectionStartAsShownOnThePage) {
  const std::int64_t soon = base::nowUnix() + 60;
  const std::string future = base::localTimeText(soon);
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string wantStart;
    std::string wantDuration;  // a regular expression
    std::int64_t wantUnix;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "-", "-", 0},
      {"only white space", " \n\t\xe3\x80\x80", "-", "-", 0},
      {"Unix seconds 0", "0\n", "1970-01-01 08:00:00", "[0-9]{4,}天 ([0-9]+小时 )?[0-9]+分钟", 0},
      {"Unix seconds", " 1709593689\n", "2024-03-05 07:08:09", "[0-9]+天 ([0-9]+小时 )?[0-9]+分钟", 1709593689},
      {"not a time", "12ab\n", "12ab", "-", 0},
      {"time text", "2024-03-05 07:08:09\n", "2024-03-05 07:08:09", "[0-9]+天 ([0-9]+小时 )?[0-9]+分钟",
       1709593689},
      {"one minute in the future", future + "\n", future, "-", soon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(varFile("connect_time"));
    if (c.file) putFile(varFile("connect_time"), *c.file);
    EXPECT_EQ(getConnectStartTime(), c.wantStart);
    page::PageData page;
    fillTimes(page);
    EXPECT_EQ(page.ConnectStartUnix, c.wantUnix);
    EXPECT_THAT(page.ConnectDuration, ::testing::MatchesRegex(c.wantDuration));
  }
}

TEST_F(TimestampsTest, DisconnectTimeIsTheTrimmedFile) {
  EXPECT_EQ(getDisconnectTime(), "-");
  putFile(varFile("disconnect_time"), "\n");
  EXPECT_EQ(getDisconnectTime(), "");
  putFile(varFile("disconnect_time"), " whatever was written \n");
  EXPECT_EQ(getDisconnectTime(), "whatever was written");
  page::PageData page;
  fillTimes(page);
  EXPECT_EQ(page.DisconnectTime, "whatever was written");
}

TEST_F(TimestampsTest, ReportTimeFallsBackToTheEpochFile) {
  struct Case {
    std::optional<std::string> report;
    std::optional<std::string> epoch;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "-"},
      {std::nullopt, "1700000000", "2023-11-15 06:13:20"},
      {"\n", " 1700000000\n", "2023-11-15 06:13:20"},
      {std::nullopt, "0", "-"},
      {std::nullopt, "-5", "-"},
      {std::nullopt, "17e8", "-"},
      {std::nullopt, "", "-"},
      {std::nullopt, "99999999999999999999", "-"},
      {"2024-03-05 07:08:09\n", "1700000000", "2024-03-05 07:08:09"},
      {" not a time \n", "garbage", "not a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report.value_or("(no report file)") + " / " + c.epoch.value_or("(no epoch file)"));
    std::filesystem::remove(varFile("last_report_time"));
    std::filesystem::remove(varFile("last_network_report_epoch"));
    if (c.report) putFile(varFile("last_report_time"), *c.report);
    if (c.epoch) putFile(varFile("last_network_report_epoch"), *c.epoch);
    EXPECT_EQ(getReportTime(), c.want);
    page::PageData page;
    fillTimes(page);
    EXPECT_EQ(page.ReportTime, c.want);
  }
}

TEST_F(TimestampsTest, RecordingWritesTheLocalTimeAndClearingRemovesIt) {
  struct Case {
    const char* file;
    void (*save)();
    void (*clear)();  // nullptr: the file is only ever overwritten
    std::string (*get)();
  };
  const Case cases[] = {
      {"connect_time", saveConnectTime, clearConnectTime, getConnectStartTime},
      {"disconnect_time", saveDisconnectTime, clearDisconnectTime, getDisconnectTime},
      {"last_report_time", saveReportTime, nullptr, getReportTime},
  };
  mode_t oldMask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(runtime::paths().varDir);
    const std::int64_t before = base::nowUnix();
    c.save();
    const std::int64_t after = base::nowUnix();
    EXPECT_EQ(fileMode(runtime::paths().varDir), 0750);
    EXPECT_EQ(fileMode(varFile(c.file)), 0640);
    std::optional<std::string> text = fileText(varFile(c.file));
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 20u);
    EXPECT_EQ(text->back(), '\n');
    const std::string shown = text->substr(0, 19);
    const std::int64_t at = connectStartUnix(shown);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(c.get(), shown);

    putFile(varFile(c.file), "a much longer earlier content\n");
    c.save();
    EXPECT_EQ(fileText(varFile(c.file))->size(), 20u);  // truncated, not overwritten in place

    if (c.clear != nullptr) {
      c.clear();
      EXPECT_FALSE(exists(varFile(c.file)));
      EXPECT_EQ(c.get(), "-");
      c.clear();  // nothing to remove: still quiet
    }
  }
  ::umask(oldMask);
}

// A regular file stands at the data directory's path, so neither the directory nor a time file can
// be created. The functions return nothing, so the test checks that the calls come back, the
// blocking file is unchanged and the start reads as "-".
TEST_F(TimestampsTest, RecordingIgnoresFileErrors) {
  putFile(root_ + "/var", "a file where the data directory should be");
  saveConnectTime();
  saveDisconnectTime();
  saveReportTime();
  clearConnectTime();
  clearDisconnectTime();
  EXPECT_EQ(fileText(root_ + "/var"), "a file where the data directory should be");
  EXPECT_EQ(getConnectStartTime(), "-");
}

}  // namespace
}  // namespace state
