#include "tunnel/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "runtime/client_logs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tunnel/client_log.h"
#include "tunnel/proc_unix.h"

namespace tunnel {
namespace {

constexpr std::size_t kMaxTokenLength = 120;
// How long a fresh npc gets to fail before its start counts as good: long
// enough for a bad key or an unreachable node to make it exit.
constexpr std::chrono::milliseconds kSettleWait{900};
// How long a client gets to end on SIGTERM, and to vanish after SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{2000};
constexpr std::chrono::milliseconds kKillGrace{1000};
// bufio-style line limit for reading a command line: a line of this length or
// more (without its line feed) ends the reading.
constexpr std::size_t kMaxLine = 64 * 1024;

// A pid file holds a few digits; anything larger is not one of ours and is
// not read into memory.
constexpr std::size_t kMaxPidFileBytes = 64 * 1024;

constexpr std::string_view kPidPrefix = "npc_";
constexpr std::string_view kPidSuffix = ".pid";

bool isAsciiAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

std::string procPath(pid_t pid, std::string_view leaf) {
  std::string p = "/proc/";
  p += std::to_string(pid);
  p += '/';
  p += leaf;
  return p;
}

// The final path with every symbolic link followed; empty when it cannot be
// resolved (a missing file, or the exe link of a zombie).
std::string resolvePath(const std::string& path) {
  if (path.empty()) return {};
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

std::string pidText(pid_t pid) { return std::to_string(pid) + "\n"; }

// Whether a command line as /proc shows it (arguments ended by NUL bytes)
// holds exactly this argument.
bool holdsArgument(std::string_view cmdline, std::string_view want) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  for (;;) {
    std::size_t nul = cmdline.find('\0');
    if (cmdline.substr(0, nul) == want) return true;
    if (nul == std::string_view::npos) return false;
    cmdline.remove_prefix(nul + 1);
  }
}

// Whether the client was started with this key. A command line that cannot
// be read (the client has just gone) holds no key.
bool startedWithKey(pid_t pid, std::string_view key) {
  std::string cmdline;
  return readProcFile(procPath(pid, "cmdline"), cmdline) && holdsArgument(cmdline, "-vkey=" + std::string(key));
}

// Closes the descriptor on every way out of startNpc.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

[[nodiscard]] base::Result<pid_t> launchNpc(const std::string& npcPath, int devNull, int output, char** env,
                              std::string_view node, std::string_view key) {
  std::string serverArg = "-server=" + std::string(node);
  std::string keyArg = "-vkey=" + std::string(key);
  std::string typeArg = "-type=tcp";
  char* argv[] = {const_cast<char*>(npcPath.c_str()), serverArg.data(), keyArg.data(), typeArg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  // The client outlives this request: it must not keep the request's other
  // descriptors (a lock, the web server's pipes) open for its whole life.
  closeInheritedDescriptors(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A web server may run its CGI programs with signals blocked or ignored;
  // the client must still end when it is sent SIGTERM.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  setDetached(&attr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, npcPath.c_str(), &actions, &attr, argv, env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(base::errnoError("fork/exec", npcPath, rc));
  return pid;
}

}  // namespace

std::string safeServerName(std::string_view node) {
  std::string token;
  std::size_t pos = 0;
  while (pos < node.size() && token.size() < kMaxTokenLength) {
    char32_t r = base::decodeRune(node, pos);
    token += isAsciiAlnum(r) ? static_cast<char>(r) : '_';
  }
  std::size_t first = token.find_first_not_of('_');
  if (first == std::string::npos) return "default";
  std::size_t last = token.find_last_not_of('_');
  return token.substr(first, last - first + 1);
}

std::string pidFileForServer(std::string_view node) {
  std::string name(kPidPrefix);
  name += safeServerName(node);
  name += kPidSuffix;
  return base::joinPath({runtime::paths().pidDir, name});
}

base::Result<pid_t> readPidFile(const std::string& path) {
  base::Result<std::string> content = base::readFileLimited(path, kMaxPidFileBytes + 1);
  if (!content) return std::unexpected(content.error());
  if (content->size() > kMaxPidFileBytes) return base::fail("无效 PID");
  std::string_view text = base::trim(*content);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars alone would take a second sign or stop early; the whole rest
  // must be digits.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end) return base::fail("无效 PID");
  if (negative) value = -value;
  if (value <= 1 || value > INT_MAX) return base::fail("无效 PID");
  return static_cast<pid_t>(value);
}

std::string resolvedNpcPath() { return resolvePath(runtime::paths().npcPath); }

bool processRunning(pid_t pid, std::string_view node) {
  if (pid <= 1 || !processAlive(pid)) return false;
  return processRunningAs(pid, node, resolvedNpcPath());
}

bool processRunningAs(pid_t pid, std::string_view node, const std::string& npc) {
  if (pid <= 1 || !processAlive(pid)) return false;
  std::string cmdline;
  if (!readProcFile(procPath(pid, "cmdline"), cmdline)) return false;

  std::string exe = resolvePath(procPath(pid, "exe"));
  if (exe.empty() || npc.empty() || exe != npc) return false;
  if (node.empty()) return true;
  return holdsArgument(cmdline, "-server=" + std::string(node));
}

namespace {

// The npc_*.pid names of pidDir in ascending byte order; a directory that
// does not exist holds none.
base::Result<std::vector<std::string>> pidFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return std::unexpected(base::errnoError("open", dir, errno));
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= kPidPrefix.size() + kPidSuffix.size() && name.starts_with(kPidPrefix) &&
        name.ends_with(kPidSuffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

}  // namespace

std::vector<std::string> listPidFiles() {
  const std::string& dir = runtime::paths().pidDir;
  base::Result<std::vector<std::string>> names = pidFileNames(dir);
  std::vector<std::string> paths;
  if (!names) return paths;
  paths.reserve(names->size());
  for (const std::string& n : *names) paths.push_back(base::joinPath({dir, n}));
  return paths;
}

base::Status removePidFiles() {
  const runtime::Paths& p = runtime::paths();
  base::Status first = base::removeFile(p.pidFile);
  base::Result<std::vector<std::string>> names = pidFileNames(p.pidDir);
  if (!names) return first ? base::Status(std::unexpected(names.error())) : first;
  for (const std::string& name : *names) {
    if (base::Status st = base::removeFile(base::joinPath({p.pidDir, name})); !st && first) first = st;
  }
  return first;
}

bool isNpcRunning() {
  for (const std::string& file : listPidFiles()) {
    base::Result<pid_t> pid = readPidFile(file);
    if (pid && processRunning(*pid, "")) return true;
  }
  return false;
}

std::vector<std::string> getRunningServers() {
  std::vector<std::string> servers;
  std::optional<std::string> npc;
  for (const std::string& file : listPidFiles()) {
    base::Result<pid_t> pid = readPidFile(file);
    if (!pid) continue;
    if (!npc) npc = resolvedNpcPath();
    if (!processRunningAs(*pid, "", *npc)) continue;
    std::string cmdline;
    if (!readProcFile(procPath(*pid, "cmdline"), cmdline)) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');

    std::string_view rest = cmdline;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.size() >= kMaxLine) break;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("-server=")) base::appendUniqueServer(servers, line.substr(8));
    }
  }
  return servers;
}

base::Status startNpc(std::string_view node, std::string_view key) { return startNpcs({std::string(node)}, key)[0]; }

std::vector<base::Status> startNpcs(const std::vector<std::string>& nodes, std::string_view rawKey) {
  std::vector<base::Status> results(nodes.size());
  std::string_view key = base::trim(rawKey);
  const runtime::Paths& paths = runtime::paths();
  runtime::recordClientKey(key);  // its refusal prints it, and may outlive a key change

  struct Launched {
    std::size_t index;
    std::string_view node;
    std::string pidFile;
    pid_t pid;
  };
  std::vector<Launched> launched;
  int devNull = -1;
  std::optional<FdCloser> closeDevNull;
  std::optional<ChildEnvironment> env;
  std::optional<std::vector<ProcessInfo>> ours;

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::string_view node = base::trim(nodes[i]);
    if (node.empty() || key.empty()) {
      results[i] = base::fail("节点或连接密钥为空");
      continue;
    }
    if (base::Status st = base::makeDirs(paths.pidDir, 0750); !st) {
      results[i] = st;
      continue;
    }
    std::string pidFile = pidFileForServer(node);
    base::Result<pid_t> old = readPidFile(pidFile);
    pid_t replaced = 0;
    if (old && processRunning(*old, node)) {
      // The same key: a reconnect must not break a session that works.
      if (startedWithKey(*old, key)) continue;
      // A key the service has replaced is refused for good, and the client
      // would retry it forever.
      if (!endClients({*old}).empty()) {
        results[i] = base::fail("节点进程未能结束，无法换用新的连接密钥: " + std::string(node));
        continue;
      }
      runtime::writeLog("npc of " + std::string(node) + " ran with an old key; restarting it");
      replaced = *old;
    }
    // The file names a client of ours for another node with the same token:
    // replacing the file would lose the only record of it.
    if (old && processRunning(*old, "")) (void)endClients({*old});
    (void)base::removeFile(pidFile);

    // A client of ours for this node that no pid file names (its request was
    // killed before it could record it) would run on untracked beside the new
    // one.
    if (!ours) ours = processesOf(paths.npcPath);
    const std::string serverArg = "-server=" + std::string(node);
    std::vector<pid_t> untracked;
    for (const ProcessInfo& p : *ours) {
      // The one just ended may be in the list, and its pid be someone else's by now.
      if (p.pid == replaced) continue;
      if (std::find(p.args.begin(), p.args.end(), serverArg) != p.args.end()) untracked.push_back(p.pid);
    }
    (void)endClients(untracked);

    if (devNull < 0) {
      devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devNull < 0) {
        results[i] = std::unexpected(base::errnoError("open", "/dev/null", errno));
        continue;
      }
      closeDevNull.emplace(devNull);
    }
    if (!env) env.emplace();
    // The client's own words are the owner's only way to learn why a node
    // does not connect; without a file for them it still runs, silenced.
    base::Result<int> log = openClientLog(node);
    if (!log) runtime::writeLog("npc output of " + std::string(node) + " is discarded: " + log.error().text());
    std::optional<FdCloser> closeLog;
    if (log) closeLog.emplace(*log);
    base::Result<pid_t> pid = launchNpc(paths.npcPath, devNull, log ? *log : devNull, env->get(), node, key);
    if (!pid) {
      results[i] = std::unexpected(pid.error());
      continue;
    }
    if (base::Status st = base::writeFile(pidFile, pidText(*pid), 0640); !st) {
      // Nothing would ever find an unrecorded client again to stop it; a
      // file left empty by a full disk names nobody.
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
      (void)base::removeFile(pidFile);
      results[i] = st;
      continue;
    }
    if (!base::writeFile(paths.pidFile, pidText(*pid), 0640)) (void)base::removeFile(paths.pidFile);
    launched.push_back({i, node, std::move(pidFile), *pid});
  }

  // One settle for all of them: the clients fail or survive side by side.
  if (!launched.empty()) std::this_thread::sleep_for(kSettleWait);

  for (const Launched& l : launched) {
    if (!processRunning(l.pid, l.node)) {
      (void)base::removeFile(l.pidFile);
      // It has exited: collect it rather than keep a zombie for the rest of
      // this request. A live child is never waited for.
      ::waitpid(l.pid, nullptr, WNOHANG);
      results[l.index] = base::fail("节点进程启动后退出: " + std::string(l.node));
      continue;
    }
    runtime::writeLog("npc line started: " + std::string(l.node));
  }
  return results;
}

std::vector<pid_t> endClients(const std::vector<pid_t>& pids) {
  using Clock = std::chrono::steady_clock;
  // Each process as its executable link reads now: a client whose program
  // was replaced by an upgrade reads "<path> (deleted)" and is still ours.
  // It is gone once the link no longer reads the same: ended, a zombie
  // (whose link cannot be read), or the pid taken by another program.
  struct Target {
    pid_t pid;
    std::string exe;
  };
  auto exeLink = [](pid_t pid) {
    char buf[4096];
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  std::vector<Target> left;
  for (pid_t pid : pids) {
    if (pid <= 1 || std::any_of(left.begin(), left.end(), [pid](const Target& t) { return t.pid == pid; })) continue;
    std::string exe = exeLink(pid);
    if (!exe.empty()) left.push_back({pid, std::move(exe)});
  }
  auto waitFor = [&](std::chrono::milliseconds grace) {
    const Clock::time_point end = Clock::now() + grace;
    for (;;) {
      std::erase_if(left, [&](const Target& t) { return exeLink(t.pid) != t.exe; });
      if (left.empty() || Clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (const Target& t : left) terminatePID(t.pid);
  waitFor(kTermGrace);
  for (const Target& t : left) {
    runtime::writeLog("npc " + std::to_string(t.pid) + " ignored SIGTERM; sending SIGKILL");
    (void)::kill(t.pid, SIGKILL);
  }
  waitFor(kKillGrace);
  std::vector<pid_t> still;
  for (const Target& t : left) {
    runtime::writeLog("npc " + std::to_string(t.pid) + " did not end");
    still.push_back(t.pid);
  }
  return still;
}

std::vector<pid_t> endAllClients() {
  const runtime::Paths& paths = runtime::paths();
  std::vector<pid_t> pids;
  for (const std::string& file : listPidFiles()) {
    if (base::Result<pid_t> pid = readPidFile(file); pid && processRunning(*pid, "")) pids.push_back(*pid);
  }
  // Clients that no pid file names any more: a start killed before it
  // recorded its client, or a file lost to a clean-up.
  for (const ProcessInfo& p : processesOf(paths.npcPath)) pids.push_back(p.pid);
  std::vector<pid_t> left = endClients(pids);
  for (const std::string& file : listPidFiles()) (void)base::removeFile(file);
  (void)base::removeFile(paths.pidFile);
  return left;
}

}  // namespace tunnel
