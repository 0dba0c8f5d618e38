// Text helpers over UTF-8: Unicode white space, case mapping and comparison.
// Invalid UTF-8 bytes count as U+FFFD, one byte at a time, everywhere here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes the character at s[pos], advancing pos by its length (1 for an
// invalid byte, which decodes as U+FFFD). REQUIRES: pos < s.size().
char32_t decodeRune(std::string_view s, std::size_t& pos);
void appendRune(std::string& out, char32_t r);

bool isUnicodeSpace(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// Space, tab, newline, carriage return, form feed, vertical tab only.
std::string_view trimAscii(std::string_view s);

// Unicode simple case mappings, character by character.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Equal when only ASCII letters differ in case: HTTP names, media types,
// URL schemes and HTML tag names, which are ASCII case-insensitive and
// nothing more.
bool equalsAsciiNoCase(std::string_view a, std::string_view b);

// Appends the text with &, <, >, " and ' written as character references,
// so that it stays text in HTML content and in a quoted attribute.
void appendHtmlEscaped(std::string& out, std::string_view text);

// Appends the trimmed text unless it is empty or the list already holds an
// entry equal to it ignoring case.
void appendUniqueServer(std::vector<std::string>& list, std::string_view text);

std::string join(const std::vector<std::string>& items, std::string_view sep);

// A span of seconds as the page says it: "45 秒", "13 分钟", "2 小时 5 分钟"
// (negative spans as 0 秒).
std::string durationText(std::int64_t seconds);

// Local time as "2024-03-05 07:08:09".
std::string localTimeText(std::int64_t unixSeconds);
std::int64_t nowUnix();

}  // namespace base
