/*
 * Keeps a per-minute tally of refusals in a small text file, so that repeats become one summary
 * log line. Both entry points run the same cycle under an exclusive file lock: read the whole
 * file, parse it, log and drop the minutes that are over, write the rest back. No state is held in
 * memory between calls. The lock has to span the cycle, or two writers would overwrite each
 * other's counts.
 */
#include "frame/refusal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "runtime/file_lock.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace frame {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kOtherSources = "(other sources)";

struct Count {
  // Unix seconds divided by 60, so 125 falls in minute 2.
  std::int64_t minute = 0;
  std::int64_t more = 0;  // refusals after the logged first one
  std::string source;
};

std::string countsPath() { return base::joinPath({runtime::paths().varDir, "refusals"}); }

std::vector<Count> parse(std::string_view text) {
  std::vector<Count> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::size_t a = line.find('\t');
    // Without the test for npos, a + 1 would wrap to 0 and the search would restart at the front
    // of the line.
    const std::size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
    if (b == std::string_view::npos) continue;  // torn: the count is lost, not the log
    Count c;
    const std::string_view minute = line.substr(0, a);
    const std::string_view more = line.substr(a + 1, b - a - 1);
    if (std::from_chars(minute.data(), minute.data() + minute.size(), c.minute).ec != std::errc() ||
        std::from_chars(more.data(), more.data() + more.size(), c.more).ec != std::errc()) {
      continue;
    }
    // The source is all that follows the second tab, so it may hold tabs itself.
    c.source = line.substr(b + 1);
    out.push_back(std::move(c));
  }
  return out;
}

std::string serialize(const std::vector<Count>& counts) {
  std::string out;
  for (const Count& c : counts) {
    out.append(std::to_string(c.minute)).push_back('\t');
    out.append(std::to_string(c.more)).push_back('\t');
    out.append(c.source).push_back('\n');
  }
  return out;
}

// The counts file, opened and locked; -1 when there is none to be had (no
// data directory, something other than a file in its place).
int openLocked(bool create) {
  const std::string path = countsPath();
  // O_NOFOLLOW refuses a symlink as the last path component; the fstat below turns away whatever
  // else is not a regular file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0640);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !runtime::lockDescriptor(fd, runtime::LockMode::exclusive, runtime::LockWait::yes)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < kMaxFileBytes && (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void writeAll(int fd, const std::string& text) {
  // Truncating first keeps a shorter text from leaving the tail of the old one behind it.
  if (::ftruncate(fd, 0) != 0) return;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Logs and drops the counts of minutes before `minute`.
void logOver(std::vector<Count>& counts, std::int64_t minute) {
  std::erase_if(counts, [minute](const Count& c) {
    if (c.minute >= minute) return false;
    // A source refused just once has had its line already, so its entry goes silently.
    if (c.more > 0) {
      runtime::writeLog("refused " + std::to_string(c.more) + " more requests from " + c.source +
                        " in the minute from " + base::localTimeText(c.minute * 60));
    }
    return true;
  });
}

}  // namespace

// For one source at 120, 130 and 140 seconds, the first call logs its line and stores 0, the next
// two raise that to 2, and the first call or flush from 180 on logs "refused 2 more".
void logRefusal(std::string_view source, std::string_view line, std::int64_t now) {
  const std::int64_t minute = now / 60;
  const int fd = openLocked(true);
  if (fd < 0) {
    runtime::writeLog(line);  // nowhere to count: better a line too many
    return;
  }
  std::vector<Count> counts = parse(readAll(fd));
  logOver(counts, minute);
  std::size_t sources = 0;
  Count* mine = nullptr;
  for (Count& c : counts) {
    // Entries of a later minute survive logOver when the clock has stepped back; they don't use up
    // this minute's sources.
    if (c.minute != minute) continue;
    ++sources;
    if (c.source == source) mine = &c;
  }
  // The 33rd source of a minute gets no line of its own: even its first refusal goes into the
  // shared count. Sources already listed keep their own entries.
  if (mine == nullptr && sources >= kSourcesPerMinute) {
    for (Count& c : counts) {
      if (c.minute == minute && c.source == kOtherSources) mine = &c;
    }
    if (mine == nullptr) counts.push_back({minute, 0, std::string(kOtherSources)});
    // Taken after the push_back, which may move the elements.
    if (mine == nullptr) mine = &counts.back();
    ++mine->more;
  } else if (mine != nullptr) {
    ++mine->more;
  } else {
    runtime::writeLog(line);
    counts.push_back({minute, 0, std::string(source)});
  }
  writeAll(fd, serialize(counts));
  ::close(fd);
}

void flushRefusals(std::int64_t now) {
  struct stat st{};
  // A file written in the current minute can be skipped, since each write comes after logOver has
  // dropped the older minutes.
  if (::lstat(countsPath().c_str(), &st) != 0 || st.st_size == 0 || st.st_mtime / 60 >= now / 60) return;
  const int fd = openLocked(false);
  if (fd < 0) return;
  std::vector<Count> counts = parse(readAll(fd));
  logOver(counts, now / 60);
  // Emptied rather than removed: a refusal waiting for the lock would
  // count into a file nobody reads again.
  writeAll(fd, serialize(counts));
  ::close(fd);
}

}  // namespace frame
