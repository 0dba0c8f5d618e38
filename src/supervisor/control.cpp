#include "supervisor/control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/file.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tunnel/proc_unix.h"
#include "tunnel/process.h"

namespace supervisor {

using namespace std::chrono_literals;
using runtime::FileLock;
using runtime::LockMode;
using runtime::LockWait;

void log(std::string_view what, std::string_view detail) {
  runtime::writeActivity("进程守护：" + std::string(what), detail);
}

std::string varFile(std::string_view name) { return base::joinPath({runtime::paths().varDir, name}); }

namespace {

// The whole stop of a supervisor, TERM then KILL, stays below 2 s.
constexpr auto kTermWait = 1200ms;
constexpr auto kKillWait = 600ms;

std::string supervisorExe() { return base::joinPath({runtime::paths().installDir, "bin", "quorvelan-supervisor"}); }

}  // namespace

// The supervisor holds supervisor.lock exclusively for its whole life, so a
// free lock means that none runs, however the last one ended (SIGKILL, the
// OOM killer): no pid file has to be trusted for that.
bool supervisorRunning() {
  int fd = base::openRegularFile(varFile("supervisor.lock"), O_RDONLY);
  if (fd < 0) return false;
  bool busy = !runtime::lockDescriptor(fd, LockMode::shared, LockWait::no) && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// A live supervisor of this installation: its executable is ours and its
// first argument "supervise". A zombie has no executable and is no longer one.
bool isSupervisor(pid_t pid) {
  if (pid <= 1) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  base::Result<std::string> cmdline = base::readFileLimited(proc + "/cmdline", 4096);
  if (!cmdline) return false;
  std::vector<std::string> args = split(*cmdline, '\0');
  if (args.size() < 2 || args[1] != "supervise") return false;
  const std::string want = resolved(supervisorExe());
  if (want.empty()) return false;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical(proc + "/exe", ec);
  // A supervisor is not dumpable, so another process of its user may not
  // read its exe link; its command line stays readable.
  if (ec == std::errc::permission_denied) return resolved(args[0]) == want;
  return !ec && exe.string() == want;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat;
  if (!tunnel::readProcFile("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

// The pids holding an exclusive flock on the file, from /proc/locks. The
// kernel names the file by device and inode; the device is written the way
// the kernel writes it for this file system, which stat's st_dev does not
// always match (btrfs subvolumes): it is taken from the line of our own lock
// on `ownLock`, a file of the same directory that this process holds.
std::vector<pid_t> exclusiveHolders(const std::string& path, const std::string& ownLock) {
  struct stat target{};
  struct stat own{};
  std::string text;
  if (::stat(path.c_str(), &target) != 0 || !tunnel::readProcFile("/proc/locks", text)) return {};
  struct Line {
    pid_t pid = 0;
    std::string device;
    unsigned long long inode = 0;
    bool exclusive = false;
  };
  std::vector<Line> lines;
  for (const std::string& raw : split(text, '\n')) {
    if (raw.find("->") != std::string::npos) continue;  // a waiter, not a holder
    std::vector<std::string> f;
    for (const std::string& word : split(raw, ' ')) {
      if (!word.empty()) f.push_back(word);
    }
    // "1:" "FLOCK" "ADVISORY" "WRITE" pid "maj:min:inode" start end
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    std::size_t last = f[5].rfind(':');
    if (last == std::string::npos) continue;
    Line l;
    l.pid = static_cast<pid_t>(std::strtol(f[4].c_str(), nullptr, 10));
    l.device = f[5].substr(0, last);
    l.inode = std::strtoull(f[5].c_str() + last + 1, nullptr, 10);
    l.exclusive = f[3] == "WRITE";
    lines.push_back(std::move(l));
  }
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "%02x:%02x", major(target.st_dev), minor(target.st_dev));
  std::string device = fallback;
  if (::stat(ownLock.c_str(), &own) == 0 && own.st_dev == target.st_dev) {
    for (const Line& l : lines) {
      if (l.pid == ::getpid() && l.inode == own.st_ino) device = l.device;
    }
  }
  std::vector<pid_t> out;
  for (const Line& l : lines) {
    if (l.exclusive && l.pid > 1 && l.pid != ::getpid() && l.inode == target.st_ino && l.device == device) {
      out.push_back(l.pid);
    }
  }
  return out;
}

// Every supervisor of this installation, found by what it is rather than by
// its pid file alone: the one the pid file names, every process of our
// supervisor executable (also one deleted or replaced by an upgrade since
// it started) that supervises, and whoever holds supervisor.lock, which
// only a supervisor takes exclusively. REQUIRES: service.lock is held.
std::set<pid_t> findSupervisors() {
  std::set<pid_t> found;
  if (base::Result<pid_t> pid = tunnel::readPidFile(varFile("supervisor.pid")); pid && isSupervisor(*pid)) {
    found.insert(*pid);
  }
  for (const tunnel::ProcessInfo& p : tunnel::processesOf(supervisorExe())) {
    if (p.args.size() >= 2 && p.args[1] == "supervise") found.insert(p.pid);
  }
  for (pid_t pid : exclusiveHolders(varFile("supervisor.lock"), varFile("service.lock"))) found.insert(pid);
  return found;
}

// The process group of a supervisor (a reconnect under way, a node-list
// request), or the process alone when it leads none: a group id that is not
// its own could be anybody's.
void signalSupervisor(pid_t pid, int sig) {
  if (::getpgid(pid) == pid) {
    (void)::kill(-pid, sig);
  } else {
    (void)::kill(pid, sig);
  }
}

bool waitUntil(auto done, Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// Ends every supervisor and whatever it runs in its process group (a
// reconnect under way, a node-list request), escalating to SIGKILL, and
// confirms that they are gone. The tunnel clients are their own groups and
// stay. REQUIRES: service.lock is held.
void stopSupervisor() {
  std::set<pid_t> pids = findSupervisors();
  auto allGone = [&] {
    return std::ranges::all_of(pids, [](pid_t pid) { return gone(pid); });
  };
  if (!pids.empty()) {
    for (pid_t pid : pids) signalSupervisor(pid, SIGTERM);
    if (!waitUntil(allGone, kTermWait)) {
      for (pid_t pid : pids) {
        if (!gone(pid)) signalSupervisor(pid, SIGKILL);
      }
      if (!waitUntil(allGone, kKillWait)) {
        for (pid_t pid : pids) {
          if (!gone(pid)) log("进程 " + std::to_string(pid) + " 未能结束");
        }
      }
    }
  }
  (void)base::removeFile(varFile("supervisor.pid"));
}

namespace {

// The started process, or 0.
pid_t spawnSupervisor(Mode mode) {
  std::string exe = supervisorExe();
  std::string command = "supervise";
  std::string modeText = mode == Mode::watch ? "watch" : mode == Mode::watchLater ? "watch-later" : "once";
  char* argv[] = {exe.data(), command.data(), modeText.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // It lives for days: a web server's pipe it kept would hold that
  // server's request open.
  tunnel::closeInheritedDescriptors(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  tunnel::setDetached(&attr);
  pid_t pid = 0;
  // A page view may start it: it lives for days and must not keep the
  // request's variables (the owner's session cookie among them).
  tunnel::ChildEnvironment env;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, env.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    log("无法启动", exe + ": " + std::strerror(rc));
    return 0;
  }
  return pid;
}

}  // namespace

// Starts a supervisor and waits until it holds supervisor.lock (or gave up),
// so that whoever decides next, after the caller's service.lock is free,
// sees it running and does not start a second one.
void startSupervisor(Mode mode) {
  pid_t pid = spawnSupervisor(mode);
  if (pid <= 0) return;
  (void)waitUntil([pid] { return supervisorRunning() || ::waitpid(pid, nullptr, WNOHANG) != 0; }, 2s);
}

// connect, stop, boot and halt decide under one lock (service.lock): the
// mark and the supervisor they leave belong together. Without it a stop
// could end the supervisor that a connect had just found running, after the
// connect cleared the mark, and the clients of that connect would run
// unsupervised.
FileLock commandLock() { return FileLock(varFile("service.lock"), LockMode::exclusive, LockWait::yes); }

}  // namespace supervisor
