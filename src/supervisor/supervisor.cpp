#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/api.h"
#include "account/login.h"
#include "base/file.h"
#include "base/text.h"
#include "runtime/log.h"
#include "runtime/client_logs.h"
#include "runtime/paths.h"
#include "state/config.h"
#include "state/timestamps.h"
#include "supervisor/loop.h"
#include "tunnel/client_log.h"
#include "tunnel/connection.h"
#include "tunnel/link_history.h"
#include "tunnel/link_state.h"
#include "tunnel/proc_unix.h"
#include "tunnel/process.h"
#include "tunnel/stop_mark.h"

extern char** environ;

namespace supervisor {
namespace {

using namespace std::chrono_literals;

constexpr int kNotHandled = 3;
// The whole stop of a supervisor, TERM then KILL, stays below 2 s.
constexpr auto kTermWait = 1200ms;
constexpr auto kKillWait = 600ms;

void log(std::string_view text) { runtime::writeLog("supervisor: " + std::string(text)); }

std::string varFile(std::string_view name) { return base::joinPath({runtime::paths().varDir, name}); }
std::string supervisorExe() { return base::joinPath({runtime::paths().installDir, "bin", "quorvelan-supervisor"}); }

Clock::duration secondsFromEnv(const char* name, Clock::duration fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(s > 0) || s > 86400) return fallback;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Timing timingFromEnv() {
  Timing t;
  t.interval = secondsFromEnv("QUORVELAN_SUPERVISE_INTERVAL", t.interval);
  t.backoffMax = secondsFromEnv("QUORVELAN_SUPERVISE_BACKOFF_MAX", t.backoffMax);
  t.stable = secondsFromEnv("QUORVELAN_SUPERVISE_STABLE", t.stable);
  return t;
}

// Shortens the service's request budget of one reconnect, so that a test can
// outlive it in seconds.
void requestBudgetFromEnv() {
  constexpr Clock::duration kUnset = Clock::duration::zero();
  Clock::duration budget = secondsFromEnv("QUORVELAN_SUPERVISE_REQUEST_BUDGET", kUnset);
  if (budget != kUnset) {
    account::setRequestBudgetForTest(std::chrono::duration_cast<std::chrono::milliseconds>(budget));
  }
}

// ---- locks and identity ------------------------------------------------------

// An flock on a file of the data directory, released with the object (or
// with the process, however it ends). Close-on-exec: no child inherits it.
class FileLock {
 public:
  enum class Wait { no, yes };
  FileLock(const std::string& path, int operation, Wait wait) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    tryAgain(operation, wait);
  }
  bool tryAgain(int operation, Wait wait) {
    if (fd_ < 0) return false;
    int op = operation | (wait == Wait::no ? LOCK_NB : 0);
    int rc;
    do {
      rc = ::flock(fd_, op);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
    return held_;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }
  bool opened() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The supervisor holds supervisor.lock exclusively for its whole life, so a
// free lock means that none runs, however the last one ended (SIGKILL, the
// OOM killer): no pid file has to be trusted for that.
bool supervisorRunning() {
  int fd = base::openRegularFile(varFile("supervisor.lock"), O_RDONLY);
  if (fd < 0) return false;
  bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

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
          if (!gone(pid)) log("the supervisor " + std::to_string(pid) + " did not end");
        }
      }
    }
  }
  (void)base::removeFile(varFile("supervisor.pid"));
}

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
    log("cannot start " + exe + ": " + std::strerror(rc));
    return 0;
  }
  return pid;
}

// Starts a supervisor and waits until it holds supervisor.lock (or gave up),
// so that whoever decides next, after the caller's service.lock is free,
// sees it running and does not start a second one.
void startSupervisor(Mode mode) {
  pid_t pid = spawnSupervisor(mode);
  if (pid <= 0) return;
  (void)waitUntil([pid] { return supervisorRunning() || ::waitpid(pid, nullptr, WNOHANG) != 0; }, 2s);
}

// ---- the stored state --------------------------------------------------------

bool accountStored(const state::Config& cfg) {
  return !base::trim(cfg.Username).empty() && !base::trim(cfg.ClientID).empty();
}

std::string bootId() {
  const char* bootFile = std::getenv("QUORVELAN_BOOT_ID_FILE");
  base::Result<std::string> boot = base::readFileLimited(
      bootFile != nullptr && *bootFile != '\0' ? bootFile : "/proc/sys/kernel/random/boot_id", 128);
  return boot ? std::string(base::trim(*boot)) : std::string();
}

// Enabled since this boot: var/app_enabled holds the boot id of the start.
// Only a bounded prefix is read; the file belongs to the application's user.
bool appEnabled() {
  base::Result<std::string> mark = base::readFileLimited(varFile("app_enabled"), 128);
  if (!mark) return false;
  std::string boot = bootId();
  return !boot.empty() && base::trim(*mark) == boot;
}

// The application's halt mark, app_halted: set by halt (the application's
// stop, upgrade and uninstall) before it ends anything, cleared by the next
// boot (the application's start, also the new version's after an upgrade).
// While it is set nothing starts a supervisor and a running one ends itself:
// a page view or status poll between an upgrade's halt and its new files
// would otherwise start the old version, which the new one then no longer
// recognises. It holds the boot id, so a restart of the NAS ends it too; a
// mark that cannot be read, or a boot that cannot be told, counts.
bool haltMarked() {
  struct stat st{};
  if (::lstat(varFile("app_halted").c_str(), &st) != 0) return false;
  base::Result<std::string> mark = base::readFileLimited(varFile("app_halted"), 128);
  std::string boot = bootId();
  if (!mark || boot.empty() || base::trim(*mark).empty()) return true;
  return base::trim(*mark) == boot;
}

void setHaltMark() {
  if (base::Status st = base::writeFile(varFile("app_halted"), bootId() + "\n", 0640); !st) {
    log("cannot write the halt mark: " + st.error().text());
  }
}

void clearHaltMark() { (void)base::removeFile(varFile("app_halted")); }

bool shouldSupervise(const state::Config& cfg) {
  return accountStored(cfg) && cfg.AutoDaemon && !tunnel::stopMarked() && !haltMarked();
}

bool refusedNoted() {
  struct stat st{};
  return ::lstat(varFile("reconnect_refused").c_str(), &st) == 0;
}

void noteRefused() {
  if (refusedNoted()) return;  // once per change
  (void)base::writeFile(varFile("reconnect_refused"), base::localTimeText(base::nowUnix()) + "\n", 0640);
  log(std::string(kRefusedNote));
}

void clearRefused() {
  if (!refusedNoted()) return;
  (void)base::removeFile(varFile("reconnect_refused"));
  log("the service accepts the login again");
}

// The links as the page would show them, named the same way.
std::vector<tunnel::NodeLink> observeLinks() {
  std::vector<std::string> known;
  if (std::string server = state::loadConfig().Server; !base::trim(server).empty()) known.push_back(server);
  return tunnel::recordedNodeLinks(known);
}

// How the clients looked at the last look: the loop's two questions and
// what its reconnect must set right.
struct Health {
  bool fit = false;    // all alive, no key refused, none long without a session
  bool allUp = false;  // every node's session works
  bool keyRefused = false;
  std::string why;           // for the reconnect's history line
  std::vector<pid_t> ended;  // clients alive but of no use: restarted by the reconnect
};

Health& lastHealth() {
  static Health h;
  return h;
}

// When each live client was first seen without a working session; a new
// client (a new pid) starts afresh.
std::map<pid_t, Clock::time_point>& notUpSince() {
  static std::map<pid_t, Clock::time_point> since;
  return since;
}

Clock::duration stuckAfter() { return secondsFromEnv("QUORVELAN_SUPERVISE_STUCK", 180s); }

// Refused keys the service handed out again and again: past this many
// fresh fetches in a row the supervisor leaves it to the owner.
constexpr int kKeyRefusalAttempts = 3;
int& keyRefusals() {
  static int n = 0;
  return n;
}

bool keyRefusedNoted() {
  struct stat st{};
  return ::lstat(varFile("key_refused").c_str(), &st) == 0;
}

void clearKeyRefused() {
  if (!keyRefusedNoted()) return;
  (void)base::removeFile(varFile("key_refused"));
  log("the node accepts the connection key again");
}

// The real client never exits for a failure: a refused key or a node that
// never answers leaves a live process that will never work, so a client is
// judged by its session, not by being alive.
Health lookAtClients() {
  Health h;
  const Clock::time_point now = Clock::now();
  std::map<pid_t, Clock::time_point> seen;
  const std::vector<tunnel::NodeLink> links = observeLinks();
  h.fit = !links.empty();
  h.allUp = !links.empty();
  for (const tunnel::NodeLink& link : links) {
    if (link.state != tunnel::LinkState::up) h.allUp = false;
    if (link.pid == 0) {
      h.fit = false;
      if (h.why.empty()) h.why = "the client of " + link.node + " has ended";
      continue;
    }
    if (link.state == tunnel::LinkState::up) continue;
    const Clock::time_point since = seen[link.pid] = notUpSince().try_emplace(link.pid, now).first->second;
    if (link.cause == tunnel::Cause::keyRefused) {
      h.fit = false;
      h.keyRefused = true;
      h.ended.push_back(link.pid);
      h.why = "the node " + link.node + " refused the connection key";
    } else if (now - since >= stuckAfter()) {
      h.fit = false;
      h.ended.push_back(link.pid);
      if (h.why.empty()) {
        h.why = "no working session with " + link.node + " for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) + " s";
      }
    }
  }
  notUpSince() = std::move(seen);
  if (h.allUp) {
    keyRefusals() = 0;
    clearKeyRefused();
  }
  return h;
}

bool tunnelUp() {
  lastHealth() = lookAtClients();
  return lastHealth().fit;
}

bool sessionsUp() { return lastHealth().allUp; }

// Clients alive but of no use are ended, under the tunnel lock, so that the
// start that follows launches them afresh (a start keeps a live client).
void endUselessClients(const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  tunnel::TunnelLock lock;
  std::vector<pid_t> ours;
  for (pid_t pid : pids) {
    if (tunnel::processRunning(pid, "")) ours.push_back(pid);
  }
  (void)tunnel::endClients(ours);
}

enum class Through { login, recordedKey };

// A start that a stop overtook started nothing, and says so only by the
// tunnel being down. Only a login the service accepted answers a refused
// one: the recorded key proves nothing about the password.
Outcome afterStart(const base::Status& st, Through through) {
  if (!st) {
    log("reconnect failed: " + st.error().text());
    tunnel::recordHistory("reconnect-failed", st.error().text());
    return Outcome::failed;
  }
  if (tunnel::stopMarked() || !tunnelUp()) {
    tunnel::recordHistory("reconnect-failed", "the clients did not stay up");
    return Outcome::failed;
  }
  state::saveConnectTime();
  state::clearDisconnectTime();
  if (through == Through::login) clearRefused();
  return Outcome::ok;
}

// The way the page's connect does it, without the service script (which is
// where this process came from): a fresh node list and key. Without a
// stored password, or with the service out of reach, the nodes of the last
// start with the stored key; never while the service's last word on the
// login was a refusal, until a login succeeds again.
Outcome reconnect() {
  const Health health = lastHealth();
  if (keyRefusedNoted()) return Outcome::refused;  // the owner's to settle; nothing written meanwhile
  if (health.keyRefused && ++keyRefusals() > kKeyRefusalAttempts) {
    (void)base::writeFile(varFile("key_refused"), base::localTimeText(base::nowUnix()) + "\n", 0640);
    log("the nodes refused every connection key the service handed out; not retrying until the owner connects");
    tunnel::recordHistory("reconnect-failed", "connection key refused");
    return Outcome::refused;
  }
  tunnel::recordHistory("reconnect", health.why);
  endUselessClients(health.ended);
  // The supervisor lives for days: each reconnect is a request of its own,
  // with the whole budget and every base worth asking again. A budget spent
  // or a base unreachable an hour ago says nothing about the service now.
  account::startRequestBudget();
  const bool refused = refusedNoted();
  if (state::loadConfig().Password.empty()) {
    if (refused) return Outcome::refused;
    return afterStart(tunnel::reconnectRecordedNodes(), Through::recordedKey);
  }
  base::Status st = tunnel::connectStoredAccount();
  if (!st && base::hasKind(st.error(), base::ErrorKind::apiCredential)) {
    noteRefused();
    tunnel::recordHistory("login-refused");
    return Outcome::refused;
  }
  if (!st && base::hasKind(st.error(), base::ErrorKind::apiConnection)) {
    if (refused) {
      log("the service is out of reach (" + st.error().text() +
          "); it refused the login last time, so the recorded nodes stay down");
      return Outcome::failed;
    }
    log("the service is out of reach (" + st.error().text() + "), restarting the recorded nodes");
    return afterStart(tunnel::reconnectRecordedNodes(), Through::recordedKey);
  }
  return afterStart(st, Through::login);
}

void reapChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Sleeps the loop's wait in slices of the sampling interval, sampling the
// links after each, so the history sees a drop within one interval however
// long the loop waits.
class SampledSleep {
 public:
  explicit SampledSleep(Clock::duration every)
      : every_(every),
        sampler_(tunnel::historyPath(),
                 std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(every).count()), observeLinks) {
    sampler_.begin(base::nowUnix());
    sampleNow();
  }
  ~SampledSleep() { sampler_.end(base::nowUnix()); }
  SampledSleep(const SampledSleep&) = delete;
  SampledSleep& operator=(const SampledSleep&) = delete;

  void sleep(Clock::duration d) {
    const Clock::time_point end = Clock::now() + d;
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      std::this_thread::sleep_for(std::min(end, next_) - now);
      if (Clock::now() >= next_) sampleNow();
    }
  }

 private:
  void sampleNow() {
    sampler_.sample(base::nowUnix());
    next_ = Clock::now() + every_;
  }

  Clock::duration every_;
  tunnel::LinkSampler sampler_;
  Clock::time_point next_{};
};

int supervise(Mode mode) {
  FileLock lock(varFile("supervisor.lock"), LOCK_EX, FileLock::Wait::no);
  // A watchdog's probe holds the lock for an instant; another supervisor
  // holds it for good.
  for (int i = 0; i < 50 && lock.opened() && !lock.held(); ++i) {
    std::this_thread::sleep_for(20ms);
    lock.tryAgain(LOCK_EX, FileLock::Wait::no);
  }
  if (!lock.held()) return 0;
  // Without its pid file nobody could end it: a supervisor that cannot write
  // one does not run.
  if (base::Status st = base::writeFile(varFile("supervisor.pid"), std::to_string(::getpid()) + "\n", 0640); !st) {
    log("not started: " + st.error().text());
    (void)base::removeFile(varFile("supervisor.pid"));
    return 0;
  }
  log("started");
  requestBudgetFromEnv();
  // Outside the platform (a demo, a test) nothing ever enables the
  // application; only a supervisor of an enabled one ends with it.
  const bool enabledAtStart = appEnabled();
  SampledSleep sampled(secondsFromEnv("QUORVELAN_SAMPLE_INTERVAL", std::chrono::seconds(tunnel::kSampleSeconds)));
  LoopHooks hooks;
  hooks.now = [] { return Clock::now(); };
  hooks.sleep = [&sampled](Clock::duration d) {
    reapChildren();  // clients and drainers this process launched and that ended since
    tunnel::tidyClientLogs(state::loadConfig());
    sampled.sleep(d);
  };
  hooks.whyNot = [enabledAtStart](bool watching) -> std::string {
    if (haltMarked()) return "the application was stopped";
    if (enabledAtStart && !appEnabled()) return "the application is no longer enabled";
    state::Config cfg = state::loadConfig();
    if (!accountStored(cfg)) return "no account with a sub-client is stored";
    if (tunnel::stopMarked()) return "the owner stopped the tunnel";
    if (watching && !cfg.AutoDaemon) return "auto_daemon is off";
    return {};
  };
  hooks.autoDaemon = [] { return state::loadConfig().AutoDaemon; };
  hooks.tunnelUp = tunnelUp;
  hooks.sessionsUp = sessionsUp;
  hooks.reconnect = reconnect;
  hooks.log = log;
  runLoop(mode, timingFromEnv(), hooks);
  base::Result<pid_t> recorded = tunnel::readPidFile(varFile("supervisor.pid"));
  if (recorded && *recorded == ::getpid()) (void)base::removeFile(varFile("supervisor.pid"));
  return 0;
}

void ensureSupervisor(Mode mode) {
  if (!supervisorRunning()) startSupervisor(mode);
}

// connect, stop, boot and halt decide under one lock (service.lock): the
// mark and the supervisor they leave belong together. Without it a stop
// could end the supervisor that a connect had just found running, after the
// connect cleared the mark, and the clients of that connect would run
// unsupervised.
FileLock commandLock() { return FileLock(varFile("service.lock"), LOCK_EX, FileLock::Wait::yes); }

int commandConnect() {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  FileLock lock = commandLock();
  // The program asks only after the service accepted the login; its key
  // is the owner's fresh one.
  clearRefused();
  clearKeyRefused();
  keyRefusals() = 0;
  // The program lifted the mark before it asked: one set now is a newer
  // stop's, which has ended the supervisor or is about to.
  if (tunnel::stopMarked()) return kNotHandled;
  state::Config cfg = state::loadConfig();
  if (accountStored(cfg) && cfg.AutoDaemon && !haltMarked()) {
    ensureSupervisor(Mode::watchLater);
  } else {
    stopSupervisor();
  }
  return kNotHandled;
}

int commandStop() {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  FileLock lock = commandLock();
  if (base::Status st = tunnel::setStopMark(); !st) log("cannot write the stop mark: " + st.error().text());
  stopSupervisor();
  return kNotHandled;
}

int commandBoot() {
  FileLock lock = commandLock();
  clearHaltMark();
  state::Config cfg = state::loadConfig();
  if (!accountStored(cfg) || tunnel::stopMarked()) return 0;
  if (cfg.AutoStart) {
    ensureSupervisor(cfg.AutoDaemon ? Mode::watch : Mode::once);
  } else if (cfg.AutoDaemon && tunnelUp()) {
    ensureSupervisor(Mode::watch);
  }
  return 0;
}

int commandHalt() {
  FileLock lock = commandLock();
  // The mark before anything ends: a watchdog deciding after this starts
  // nothing, and a supervisor that one started just before, too late for
  // the search below, ends at its first look.
  setHaltMark();
  stopSupervisor();
  bool wasUp = !tunnel::getRunningServers().empty();
  // An application stop is not the owner's: the next application start may
  // find the service out of reach and must still know which nodes ran.
  base::Result<std::string> record = base::readFileLimited(varFile("npc_nodes"), 1 << 16);
  tunnel::stopAllClients();
  if (record && !record->empty()) (void)base::writeFile(varFile("npc_nodes"), *record, 0640);
  if (wasUp) {
    state::saveDisconnectTime();
    state::clearConnectTime();
  }
  return 0;
}

// The watchdog's decision, for a status poll or a page view: one at a time,
// and never beside connect, stop, boot or halt. It takes service.lock
// without waiting: whoever holds it decides, and a view must not wait on a
// stop. Under the lock the decision is made again, so a halt that set its
// mark meanwhile wins, and the lock is kept until the new supervisor holds
// its own, so that simultaneous views start one and not one each.
void watchdog() {
  if (supervisorRunning()) return;
  FileLock lock(varFile("service.lock"), LOCK_EX, FileLock::Wait::no);
  if (!lock.held()) return;
  if (supervisorRunning() || !appEnabled() || !shouldSupervise(state::loadConfig())) return;
  log("no supervisor was running; starting one");
  startSupervisor(Mode::watch);
}

int commandWatchdog() {
  watchdog();
  return 0;
}

}  // namespace

int runCommand(std::span<char* const> args) {
  const std::string_view command = args.empty() ? "" : args[0];
  if (command == "connect") return commandConnect();
  if (command == "stop") return commandStop();
  if (command == "boot") return commandBoot();
  if (command == "halt") return commandHalt();
  if (command == "watchdog") return commandWatchdog();
  if (command == "drain-log") {
    return runtime::drainClientLog(args.size() > 1 ? args[1] : "", STDIN_FILENO, STDOUT_FILENO);
  }
  if (command == "supervise") {
    const std::string_view mode = args.size() > 1 ? args[1] : "watch";
    return supervise(mode == "once" ? Mode::once : mode == "watch-later" ? Mode::watchLater : Mode::watch);
  }
  std::fputs("usage: quorvelan-supervisor connect|stop|boot|halt|watchdog\n", stderr);
  return 2;
}

void endSupervisorUnless(const std::function<bool()>& keep) {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  FileLock lock = commandLock();
  if (!keep()) stopSupervisor();
}

void fillReconnectNote(frame::PageData& page) {
  if (refusedNoted()) {
    page.ReconnectNote = std::string(kRefusedNote);
  } else if (keyRefusedNoted()) {
    page.ReconnectNote = std::string(kKeyRefusedNote);
  }
}

void fillLinkHistory(frame::PageData& page) {
  // Like the node rows, shown only beside a stored sub-client.
  if (page.Config.ClientID.empty()) return;
  std::vector<std::string> current;
  for (const frame::NodeLinkInfo& link : page.NodeLinks) current.push_back(link.Node);
  tunnel::HistoryView view;
  view.now = base::nowUnix();
  view.samplerRunning = supervisorRunning();
  view.stoppedNow = tunnel::stopMarked();
  page.History = tunnel::readLinkHistory(tunnel::historyPath(), view, current);
}

base::Status clearAccountFiles() {
  // Both notes speak of the account's login and key; quietly, as the
  // service has accepted nothing again.
  base::Status first = base::removeFile(varFile("reconnect_refused"));
  if (base::Status st = base::removeFile(varFile("key_refused")); !st && first) first = st;
  return first;
}

void fillSupervision(frame::PageData& page) {
  fillReconnectNote(page);
  // The owner has just stopped the tunnel; should the mark be missing (a
  // volume out of inodes), this request must not undo the stop itself.
  if (tunnel::ownerStoppedInThisProcess()) return;
  if (supervisorRunning()) return;
  if (shouldSupervise(page.Config) && appEnabled()) watchdog();
}

}  // namespace supervisor
