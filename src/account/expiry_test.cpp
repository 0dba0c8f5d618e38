/*
 * Checks the warning at a fixed local noon with a table of texts around each boundary, then once
 * through the page contribution. The contribution reads the real clock, so that test uses a date
 * long past.
 */
#include "account/expiry.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace account {
namespace {

// Local noon of 2026-03-10, in whatever time zone the test runs.
std::time_t localNoon() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = 12;
  // A negative value lets mktime work out daylight saving itself, so noon stays noon in the zone
  // of the test.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(ExpiryWarning, WarnsAWeekAheadAndAfterwards) {
  struct Case {
    const char* expire;
    const char* text;
    const char* level;
  };
  // An expiry equal to now already counts as past, exactly 7 days ahead still warns, and one
  // second more is silent.
  const Case cases[] = {
      {"2026-03-09 23:59:59", "已过期", "expired"},
      {"2026-03-10 11:59:59", "已过期", "expired"},
      {"2026-03-10 12:00:00", "已过期", "expired"},
      {"2025-12-31", "已过期", "expired"},
      {"2026-03-10 18:00:00", "今天到期", "soon"},
      {"2026-03-10", "今天到期", "soon"},  // a date alone lasts to the end of that day
      {"2026-03-11 08:00:00", "1 天后到期", "soon"},
      {"2026-03-13 12:00:00", "3 天后到期", "soon"},
      {"2026-03-13", "3 天后到期", "soon"},
      {" 2026-03-13 12:00:00 ", "3 天后到期", "soon"},
      {"2026-03-17 12:00:00", "7 天后到期", "soon"},
      {"2026-03-17 12:00:01", "", ""},
      {"2026-03-18 12:00:00", "", ""},
      {"2027-12-31 23:59:59", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"永久", "", ""},
      {"2026/03/12", "", ""},
      {"2026-3-12", "", ""},
      {"2026-02-30", "", ""},
      {"2026-03-12 24:00:00", "", ""},
      {"2026-03-12 12:00", "", ""},
      {"2026-03-12T12:00:00", "", ""},
      {"2026-03-12 12:00:00 extra", "", ""},
  };
  const std::time_t now = localNoon();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.expire + "\"");
    ExpiryWarning w = expiryWarning(c.expire, now);
    EXPECT_EQ(w.text, c.text);
    EXPECT_EQ(w.level, c.level);
  }
}

TEST(ExpiryWarning, PageGetsTheSelectedClientsWarning) {
  page::PageData page;
  // A blank in one spelling must not hide the date held in the other.
  page.SelectedClient.ExpireTime = " ";
  page.SelectedClient.ExpireTimeLower = "2001-01-01 00:00:00";
  fillExpiryWarning(page);
  EXPECT_EQ(page.ExpireWarning, "已过期");
  EXPECT_EQ(page.ExpireWarningLevel, "expired");

  // A page with no client chosen has no expiry text and so gets no warning.
  page::PageData none;
  fillExpiryWarning(none);
  EXPECT_EQ(none.ExpireWarning, "");
}

}  // namespace
}  // namespace account
