#include "tunnel/stop_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "runtime/paths.h"

namespace tunnel {
namespace {

std::string markPath() { return base::joinPath({runtime::paths().varDir, "auto_start_disabled"}); }
std::string lockPath() { return base::joinPath({runtime::paths().varDir, "npc.lock"}); }

struct LockState {
  std::uint64_t generation = 0;
  bool stopped = false;
};

// One fixed-width line, rewritten in place: no new inode, no new block once
// written, and a reader never sees a shorter file.
constexpr int kStateBytes = 23;  // 20 digits, blank, flag, line feed

// An empty file is a valid state, generation 0 and not stopped; a read error or a malformed line
// is a failure. Generation 7 with the flag set is stored as 00000000000000000007 1, and 20 digits
// hold the largest 64-bit value.
bool readOnce(int fd, LockState& state) {
  char buf[kStateBytes + 1] = {};
  ssize_t n = ::pread(fd, buf, kStateBytes, 0);
  if (n <= 0) {
    state = {};
    return n == 0;
  }
  unsigned flag = 0;
  if (std::sscanf(buf, "%20" SCNu64 " %1u", &state.generation, &flag) != 2) return false;
  state.stopped = flag == 1;
  return true;
}

// Without the lock: a rewrite may be under way, so two reads must agree.
LockState readState() {
  LockState state;
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO, and O_NOFOLLOW refuses a
  // symbolic link.
  int fd = ::open(lockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return state;
  for (int i = 0; i < 20; ++i) {
    LockState a, b;
    if (readOnce(fd, a) && readOnce(fd, b) && a.generation == b.generation && a.stopped == b.stopped) {
      state = a;
      break;
    }
  }
  ::close(fd);
  return state;
}

[[nodiscard]] base::Status writeState(const LockState& state) {
  const std::string path = lockPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return std::unexpected(base::errnoError("open", path, errno));
  char buf[kStateBytes + 1];
  std::snprintf(buf, sizeof buf, "%020" PRIu64 " %u\n", state.generation, state.stopped ? 1U : 0U);
  bool ok = ::pwrite(fd, buf, kStateBytes, 0) == kStateBytes;
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(base::errnoError("write", path, err));
  return {};
}

}  // namespace

StartTicket beginStart() { return StartTicket{readState().generation}; }

base::Status mayLaunch(const StartTicket& ticket, Starter starter) {
  LockState state = readState();
  auto stopped = [] {
    return std::unexpected(base::Error(base::ErrorKind::stoppedMeanwhile, kStoppedMeanwhile, {}, nullptr));
  };
  // A ticket taken at generation 7 is refused once a stop has made it 8, for owner and background
  // starts alike.
  if (state.generation != ticket.generation) return stopped();
  if (starter == Starter::background) {
    if (state.stopped || stopMarked()) return stopped();
    return {};
  }
  if (state.stopped) {
    // Only the flag changes; stopLifted recognises a lifted stop by its unchanged generation.
    state.stopped = false;
    (void)writeState(state);
  }
  clearStopMark();
  return {};
}

OwnerStop recordOwnerStop() {
  OwnerStop stop;
  if (base::Status dir = base::makeDirs(runtime::paths().varDir, 0750); !dir) {
    stop.saved = dir;
    return stop;
  }
  LockState state = readState();
  ++state.generation;
  state.stopped = true;
  base::Status inLock = writeState(state);
  stop.recorded = static_cast<bool>(inLock);
  stop.generation = state.generation;
  stop.saved = setStopMark();
  if (stop.saved && !inLock) stop.saved = inLock;
  return stop;
}

bool stopLifted(const OwnerStop& stop) {
  if (!stop.recorded) return false;
  LockState state = readState();
  // A newer stop has raised the generation, so it does not count as a lift of this one.
  return state.generation == stop.generation && !state.stopped;
}

bool stopMarked() {
  if (runtime::paths().varDir.empty()) return false;
  struct stat st{};
  return ::lstat(markPath().c_str(), &st) == 0 || readState().stopped;
}

base::Status setStopMark() {
  TRY(base::makeDirs(runtime::paths().varDir, 0750));
  return base::writeFile(markPath(), base::localTimeText(base::nowUnix()) + "\n", 0640);
}

void clearStopMark() { (void)base::removeFile(markPath()); }

}  // namespace tunnel
