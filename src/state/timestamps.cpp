#include "state/timestamps.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "runtime/paths.h"

namespace state {

namespace {

constexpr std::string_view kConnectTimeFile = "connect_time";
constexpr std::string_view kDisconnectTimeFile = "disconnect_time";
constexpr std::string_view kReportTimeFile = "last_report_time";
constexpr std::string_view kReportEpochFile = "last_network_report_epoch";

std::string varFile(std::string_view name) { return base::joinPath({runtime::paths().varDir, name}); }

void recordNow(std::string_view name) {
  // Failures are ignored: a time that cannot be recorded is simply not shown.
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  (void)base::writeFile(varFile(name), base::localTimeText(base::nowUnix()) + "\n", 0640);
}

void removeQuietly(std::string_view name) { (void)base::removeFile(varFile(name)); }

}  // namespace

base::Status clearTimestamps() {
  base::Status first;
  for (std::string_view name : {kConnectTimeFile, kDisconnectTimeFile, kReportTimeFile, kReportEpochFile}) {
    if (base::Status st = base::removeFile(varFile(name)); !st && first) first = st;
  }
  return first;
}

namespace {

// A time file holds one short line; anything larger is not one of ours and
// is neither read into memory nor shown.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// The trimmed content, or nothing when the file cannot be read (or is over
// the size limit).
std::optional<std::string> readTrimmed(std::string_view name) {
  base::Result<std::string> text = base::readFileLimited(varFile(name), kMaxStateFileBytes + 1);
  if (!text || text->size() > kMaxStateFileBytes) return std::nullopt;
  return std::string(base::trim(*text));
}

// Exactly n ASCII digits at s[pos], advancing pos.
std::optional<int> fixedDigits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD HH:MM:SS" in the local time zone, every field with exactly its
// digits and within its range, nothing before or after.
std::optional<std::int64_t> parseLocalTimeText(std::string_view s) {
  std::size_t pos = 0;
  std::optional<int> year, month, day, hour, minute, second;
  if (!(year = fixedDigits(s, pos, 4)) || !literal(s, pos, '-') ||
      !(month = fixedDigits(s, pos, 2)) || !literal(s, pos, '-') ||
      !(day = fixedDigits(s, pos, 2)) || !literal(s, pos, ' ') ||
      !(hour = fixedDigits(s, pos, 2)) || !literal(s, pos, ':') ||
      !(minute = fixedDigits(s, pos, 2)) || !literal(s, pos, ':') ||
      !(second = fixedDigits(s, pos, 2)) || pos != s.size()) {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*month, *year) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  tm.tm_isdst = -1;  // let the zone rules decide whether summer time applies
  // -1 is also a valid moment (one second before the epoch in UTC); only
  // errno tells the two apart.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

void saveConnectTime() { recordNow(kConnectTimeFile); }
void clearConnectTime() { removeQuietly(kConnectTimeFile); }
void saveDisconnectTime() { recordNow(kDisconnectTimeFile); }
void clearDisconnectTime() { removeQuietly(kDisconnectTimeFile); }
void saveReportTime() { recordNow(kReportTimeFile); }

std::string getConnectStartTime() {
  std::optional<std::string> text = readTrimmed(kConnectTimeFile);
  if (!text || text->empty()) return "-";
  // The file may hold Unix seconds instead of a time text.
  if (base::Result<std::int64_t> secs = strconvAtoi(*text)) return base::localTimeText(*secs);
  return *text;
}

std::string getDisconnectTime() {
  std::optional<std::string> text = readTrimmed(kDisconnectTimeFile);
  return text ? *text : "-";
}

std::string getReportTime() {
  if (std::optional<std::string> text = readTrimmed(kReportTimeFile); text && !text->empty()) {
    return *text;
  }
  std::optional<std::string> epoch = readTrimmed(kReportEpochFile);
  if (!epoch) return "-";
  base::Result<std::int64_t> secs = strconvAtoi(*epoch);
  if (!secs || *secs <= 0) return "-";
  return base::localTimeText(*secs);
}

base::Result<std::int64_t> strconvAtoi(std::string_view s) {
  if (s.empty()) return base::fail("strconvAtoi: parsing \"\": invalid syntax");
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return base::fail("strconvAtoi: parsing \"" + std::string(s) + "\": invalid syntax");
    }
  }
  // Only digits are left, so the one remaining failure is a value too large.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::fail("strconvAtoi: parsing \"" + std::string(s) + "\": value out of range");
  }
  return n;
}

std::string itoa(std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, end);
}

std::string formatDurationAt(std::string_view start, std::int64_t now) {
  std::optional<std::int64_t> from = parseLocalTimeText(start);
  if (!from || now < *from) return "-";
  const std::int64_t elapsed = now - *from;
  const std::int64_t hours = elapsed / 3600;
  return fmtDuration(hours / 24, hours % 24, elapsed / 60 % 60);
}

std::string formatDuration(std::string_view start) { return formatDurationAt(start, base::nowUnix()); }

std::string fmtDuration(std::int64_t days, std::int64_t hours, std::int64_t minutes) {
  std::string out;
  if (days > 0) out.append(itoa(days)).append("天 ");
  if (hours > 0) out.append(itoa(hours)).append("小时 ");
  out.append(itoa(minutes)).append("分钟");
  return out;
}

std::int64_t connectStartUnix(std::string_view start) { return parseLocalTimeText(start).value_or(0); }

}  // namespace state
