// Connect, disconnect and report moments, kept as small text files in the
// data directory because every request is its own process. Recording and
// clearing ignore every file error; reading turns a missing file into "-".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace state {

void saveConnectTime();
void clearConnectTime();
void saveDisconnectTime();
void clearDisconnectTime();
void saveReportTime();

std::string getConnectStartTime();
std::string getDisconnectTime();
std::string getReportTime();

// Digits 0-9 only; fails on the empty text, on any other character and on a
// value beyond the int64 range (never wraps).
[[nodiscard]] base::Result<std::int64_t> strconvAtoi(std::string_view s);
// REQUIRES: n >= 0.
std::string itoa(std::int64_t n);
std::string formatDuration(std::string_view start);
// formatDuration as seen at the Unix second now.
std::string formatDurationAt(std::string_view start, std::int64_t now);
std::string fmtDuration(std::int64_t days, std::int64_t hours, std::int64_t minutes);
std::int64_t connectStartUnix(std::string_view start);

// Removes every time file (they are the signed-in account's); the first
// failure other than "does not exist" after every removal was tried.
[[nodiscard]] base::Status clearTimestamps();

}  // namespace state
