// Starting a program for a test so that the test can end it together with
// everything it starts: it leads a process group of its own, and tear-down
// signals the group (kill(-pid, ...)) and reaps the leader.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app_user.h"
#include "target_command.h"

extern char** environ;

namespace testutil {

// The path with every link resolved, or empty when it does not resolve.
inline std::string realPathOf(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// Live processes running this executable, found by /proc/<pid>/exe: what a
// test must end, whoever started it.
inline std::vector<pid_t> processesOf(const std::string& executable) {
  std::vector<pid_t> found;
  const std::string want = realPathOf(executable);
  if (want.empty()) return found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 1 && *end == '\0' && realPathOf("/proc/" + std::string(e->d_name) + "/exe") == want) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return found;
}

// Who a test's own process runs as. A client that the program is to find
// and end must run as the application user, as the clients the program
// starts do when root starts it.
enum class As { caller, appUser };

// argv[0] is the program's path; the environment is this process's. Answers
// the new pid, or -1 when the program could not be started.
inline pid_t spawnInOwnGroup(const std::vector<std::string>& program, As as = As::caller) {
  const std::vector<std::string> argv = targetCommand(program);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (as == As::appUser && runAsRoot()) {
    const std::optional<AppUser> user = appUser();
    if (!user) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      ::setpgid(0, 0);
      if (!dropToAppUserInChild(user)) ::_exit(126);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    // Set from both sides, so that a kill of the group right away reaches it.
    ::setpgid(pid, pid);
    return pid;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace testutil
