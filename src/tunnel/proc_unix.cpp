#include "tunnel/proc_unix.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tunnel {
namespace {

std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// The link text of /proc/<pid>/exe, unresolved: for an executable that was
// deleted or replaced since the process started it is the old path with
// " (deleted)" appended, which realpath cannot follow.
std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Where the executable is, its folders resolved, even while the file itself
// is missing (an upgrade between removing the old files and unpacking the
// new ones).
std::string placeOf(const std::string& executable) {
  if (std::string r = realPath(executable); !r.empty()) return r;
  std::size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = realPath(slash == 0 ? "/" : executable.substr(0, slash));
  if (dir.empty()) return {};
  return (dir == "/" ? "" : dir) + executable.substr(slash);
}

bool isZombie(const std::string& statText) {
  std::size_t paren = statText.rfind(')');
  return paren == std::string::npos || paren + 2 >= statText.size() || statText[paren + 2] == 'Z' ||
         statText[paren + 2] == 'X';
}

}  // namespace

bool processAlive(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  // The process exists but belongs to another user.
  return errno == EPERM;
}

void setDetached(posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr,
                           static_cast<short>(flags | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  // Group 0: the child's own pid becomes its group id.
  posix_spawnattr_setpgroup(attr, 0);
  // Dispositions and the mask survive exec: a web server that started us
  // with SIGTERM ignored would otherwise hand that on to clients and
  // supervisors, which a stop could then never end.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
}

void terminatePID(pid_t pid) {
  // The pid alone, never its group: a recycled group id could belong to
  // processes that are not ours. kill() reads 0 and negative ids as groups
  // (-1 as every process we may signal), so those are no pid at all here.
  if (pid <= 0) return;
  (void)::kill(pid, SIGTERM);
}

bool passedToChildren(const char* entry) {
  std::string_view e(entry);
  const std::size_t eq = e.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = e.substr(0, eq);
  constexpr std::string_view kNames[] = {"PATH", "LANG", "TZ", "HOME"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("LC_") || (name.starts_with("QUORVELAN_") && name.size() > 10);
}

ChildEnvironment::ChildEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (passedToChildren(*e)) entries_.push_back(*e);
  }
  entries_.push_back(nullptr);
}

void closeInheritedDescriptors(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

std::vector<ProcessInfo> processesOf(const std::string& executable) {
  std::vector<ProcessInfo> found;
  // A process of an upgraded or removed installation still runs the old
  // file under our path: it is ours as much as one of the current file.
  std::string want = placeOf(executable);
  if (want.empty()) return found;
  const std::string replaced = want + " (deleted)";
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  std::string text;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 1 || *end != '\0') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    if (realPath(dir + "/exe") != want && linkText(dir + "/exe") != replaced) continue;
    if (!readProcFile(dir + "/stat", text) || isZombie(text)) continue;
    if (!readProcFile(dir + "/cmdline", text)) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t nul = rest.find('\0');
      info.args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    found.push_back(std::move(info));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return found;
}

bool readProcFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace tunnel
