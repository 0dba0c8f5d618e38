// Starting a program for a test so that the test can end it together with
// everything it starts: it leads a process group of its own, and tear-down
// signals the group (kill(-pid, ...)) and reaps the leader.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "target_command.h"

extern char** environ;

namespace testutil {

// argv[0] is the program's path; the environment is this process's. Answers
// the new pid, or -1 when the program could not be started.
inline pid_t spawnInOwnGroup(const std::vector<std::string>& program) {
  const std::vector<std::string> argv = targetCommand(program);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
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
