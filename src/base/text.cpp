/*
 * Builds text handling on two UTF-8 primitives, one that decodes a character and moves a cursor,
 * and one that encodes and appends. Trimming, case mapping and case-insensitive comparison walk
 * their input through the decoder, while the ASCII and HTML helpers work on single bytes. The
 * remaining functions join lists and format times and durations.
 */
#include "base/text.h"

#include <ctime>
#include <utf8proc.h>

namespace base {

char32_t decodeRune(std::string_view s, std::size_t& pos) {
  utf8proc_int32_t r = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &r);
  // Moving on by one byte after a failed decode keeps the callers' loops from standing still and
  // lets them pick up again at the next valid character.
  if (n <= 0) {
    pos += 1;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(r);
}

void appendRune(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  // A value that cannot be encoded, such as one above 0x10FFFF, is written as U+FFFD.
  if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    // Decoding moves a copy, so start still points at the first non-space character when the loop
    // breaks.
    std::size_t next = start;
    if (!isUnicodeSpace(decodeRune(s, next))) break;
    start = next;
  }
  // Trailing side: step back over whole characters by re-decoding forward
  // from the last non-space position found so far.
  std::size_t end = start;
  // For "  a b " start is 2, and end becomes 3 after "a" and 5 after "b", giving "a b"; the inner
  // space is passed over because a later character moves end again. Text of white space alone
  // leaves end equal to start, so the result is empty.
  std::size_t pos = start;
  while (pos < s.size()) {
    char32_t r = decodeRune(s, pos);
    if (!isUnicodeSpace(r)) end = pos;
  }
  return s.substr(start, end - start);
}

std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(kSpace);
  // Without this return, substr would throw for blank text, as npos lies beyond its end.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first estimate: a mapped character may take more or fewer bytes than the original.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {  // fast path for ASCII
      out.push_back(static_cast<char>(map(c)));
      ++pos;
      continue;
    }
    appendRune(out, map(decodeRune(s, pos)));
  }
  return out;
}

char32_t lowerRune(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }
// utf8proc maps ß to ẞ, which Unicode's simple mapping does not.
char32_t upperRune(char32_t r) {
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = decodeRune(a, i);
    char32_t y = decodeRune(b, j);
    if (x == y) continue;
    // Both directions are needed: "ς" and "σ" differ in lower case but share the capital "Σ",
    // while the Kelvin sign matches "k" only through lower case.
    if (lowerRune(x) == lowerRune(y) || upperRune(x) == upperRune(y)) continue;
    return false;
  }
  // Both texts must be used up, so a mere prefix does not match. Byte lengths are not compared
  // beforehand because equal characters can differ in size: "k" takes one byte, the Kelvin sign
  // three.
  return i == a.size() && j == b.size();
}

void appendUniqueServer(std::vector<std::string>& list, std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return;
  for (const std::string& existing : list) {
    if (equalFold(existing, t)) return;
  }
  // The first spelling added stays; later ones that differ only in case are dropped above.
  list.emplace_back(t);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string localTimeText(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string durationText(std::int64_t seconds) {
  seconds = seconds < 0 ? 0 : seconds;
  if (seconds < 60) return std::to_string(seconds) + " 秒";
  if (seconds < 3600) return std::to_string(seconds / 60) + " 分钟";
  std::string out = std::to_string(seconds / 3600) + " 小时";
  // Whole minutes are shown and leftover seconds dropped: 7500 leaves 300 after two hours and
  // gives "2 小时 5 分钟", while 3630 leaves only 30 and gives "1 小时".
  if (seconds % 3600 >= 60) out += " " + std::to_string(seconds % 3600 / 60) + " 分钟";
  return out;
}

}  // namespace base
