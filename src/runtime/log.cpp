#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <re2/re2.h>

#include "base/file.h"
#include "base/text.h"
#include "runtime/bounded_file.h"
#include "runtime/paths.h"

namespace runtime {
namespace {

// The masking pattern
//   (?i)\b(vkey|verify_?key|password)\b(\s*[:=]\s*)(\[[^\]]*\]|[^&\s,;<>]+)
// compiled over bytes (Latin-1) rather than UTF-8. In UTF-8 mode RE2's
// classes never match an invalid byte, so "password=ab\xffcd" would lose
// only "ab" and leave the rest of the secret in the log. Over bytes, every
// non-ASCII byte belongs to the value class, which is what a reader taking
// invalid bytes as U+FFFD gets too. The price is case folding beyond
// Latin-1: the two letters of the keys with a non-ASCII case partner, k
// (KELVIN SIGN U+212A) and s (LATIN SMALL LETTER LONG S U+017F), get their
// UTF-8 spellings as explicit alternatives. \b and \s are ASCII either way
// (\s is tab, newline, form feed, carriage return and space).
constexpr char kMaskPattern[] =
    R"((?i)\b(v(?:k|(?-i:\xE2\x84\xAA))ey|verify_?(?:k|(?-i:\xE2\x84\xAA))ey|)"
    R"(pa(?:s|(?-i:\xC5\xBF))(?:s|(?-i:\xC5\xBF))word)\b(\s*[:=]\s*)(\[[^\]]*\]|[^&\s,;<>]+))";

RE2::Options maskOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

const RE2& maskPattern() {
  static const RE2 re(kMaskPattern, maskOptions());
  return re;
}

constexpr off_t kRotateAt = 1 << 20;

// One entry stays one line: a value with a line feed could otherwise forge a
// line of its own.
std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x").push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

}  // namespace

std::string redactLogLine(std::string_view line) {
  std::string out(line);
  RE2::GlobalReplace(&out, maskPattern(), R"(\1\2***)");
  return out;
}

void writeLog(std::string_view message) {
  // Masked before escaping, so that the value pattern still ends a secret at
  // white space exactly as it would have.
  std::string text = escapeControls(redactLogLine(base::trim(message)));
  if (text.empty()) return;
  const std::string& file = paths().logFile;
  // Unresolved paths: there is no log to write to.
  if (file.empty()) return;

  (void)base::makeDirs(base::dirName(file), 0750);
  int fd = base::openRegularFile(file, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd < 0) return;
  fd = rotateByRename(fd, file, kRotateAt);

  std::string line;
  line.reserve(text.size() + 32);
  line.append("[").append(base::localTimeText(base::nowUnix())).append("] ").append(text).append("\n");
  // One write per line: with O_APPEND, lines of concurrent requests do not
  // interleave within a line.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void writeActivity(std::string_view what, std::string_view detail) {
  detail = base::trim(detail);
  if (detail.empty()) return writeLog(what);
  std::string line(base::trim(what));
  line.append("：").append(detail);
  writeLog(line);
}

}  // namespace runtime
