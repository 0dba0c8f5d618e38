/*
 * Turns local date text into a moment and moments back into local calendar parts, using the C
 * library's time zone rules. Parsing moves one cursor over the trimmed text, reading fixed-width
 * numbers, and then has mktime place the fields. The other functions go the opposite way through
 * localtime_r, each into its own tm, so no result buffer is shared between calls.
 */
#include "base/local_time.h"

#include <charconv>
#include <cstdio>

#include "base/text.h"

namespace base {
namespace {

// Exactly `width` digits at pos, followed by `sep` unless sep is 0.
bool readNumber(std::string_view text, std::size_t& pos, std::size_t width, char sep, int& out) {
  if (pos + width > text.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // The loop above let only digits through, so from_chars cannot meet a sign or stop early.
  std::from_chars(text.data() + pos, text.data() + pos + width, out);
  pos += width;
  if (sep == 0) return true;
  if (pos >= text.size() || text[pos] != sep) return false;
  ++pos;
  return true;
}

}  // namespace

// mktime normalises impossible dates (February 30th), so a text counts only
// when the normalised fields are the ones written.
std::optional<std::time_t> parseLocalTime(std::string_view text) {
  text = trim(text);
  std::size_t pos = 0;
  // The time defaults to the last second of the day, which a date without a time keeps.
  int year = 0, month = 0, day = 0, hour = 23, minute = 59, second = 59;
  if (!readNumber(text, pos, 4, '-', year) || !readNumber(text, pos, 2, '-', month) ||
      !readNumber(text, pos, 2, 0, day)) {
    return std::nullopt;
  }
  if (pos != text.size()) {
    if (text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!readNumber(text, pos, 2, ':', hour) || !readNumber(text, pos, 2, ':', minute) ||
        !readNumber(text, pos, 2, 0, second) || pos != text.size()) {
      return std::nullopt;
    }
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1 mktime works out itself whether summer time applies; a fixed 0 would shift summer
  // times by an hour, and the comparison below would refuse them.
  tm.tm_isdst = -1;
  // mktime rewrites tm in place, so the written fields are kept here: "2026-02-30" goes in as
  // month 1, day 30 and comes back as month 2, day 2.
  std::tm wanted = tm;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || tm.tm_year != wanted.tm_year || tm.tm_mon != wanted.tm_mon ||
      tm.tm_mday != wanted.tm_mday || tm.tm_hour != wanted.tm_hour || tm.tm_min != wanted.tm_min ||
      tm.tm_sec != wanted.tm_sec) {
    return std::nullopt;
  }
  return t;
}

bool sameLocalDay(std::time_t a, std::time_t b) {
  std::tm ta{}, tb{};
  if (::localtime_r(&a, &ta) == nullptr || ::localtime_r(&b, &tb) == nullptr) return false;
  return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

std::string localDay(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int localHour(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return -1;
  return tm.tm_hour;
}

}  // namespace base
