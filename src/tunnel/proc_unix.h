// The few Unix process primitives the tunnel layer needs.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tunnel {

// Signal 0 succeeds, or fails with EPERM (exists, another user's).
bool processAlive(pid_t pid);
// Makes the prepared launch the leader of a new process group, with default
// signal dispositions and an empty signal mask.
void setDetached(posix_spawnattr_t* attr);
// SIGTERM to that one process (not its group); failures are ignored.
void terminatePID(pid_t pid);
// Reads a /proc file to its end (they report a size of 0); false when it
// cannot be opened or read, as when the process is gone.
bool readProcFile(const std::string& path, std::string& out);

// The environment handed to the programs we start (tunnel clients, the
// service script): this process's environment without the request's CGI
// meta-variables (HTTP_*, CONTENT_*, QUERY_STRING, REQUEST_*, REMOTE_*,
// SERVER_*, SCRIPT_*, PATH_INFO, PATH_TRANSLATED, AUTH_TYPE,
// GATEWAY_INTERFACE). A client lives for days: it must not keep the owner's
// session cookie in its /proc/<pid>/environ. The pointers stay valid while
// the environment is not changed.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** get() { return entries_.data(); }

 private:
  std::vector<char*> entries_;
};
bool isCgiVariable(const char* entry);

// Every live, non-zombie process whose /proc/<pid>/exe resolves to
// `executable` (itself resolved), or that runs a file deleted or replaced at
// that path since it started, in ascending pid order, each with its
// command line split at NUL bytes. Processes that vanish while being read
// are skipped.
struct ProcessInfo {
  pid_t pid = 0;
  std::vector<std::string> args;
};
std::vector<ProcessInfo> processesOf(const std::string& executable);

}  // namespace tunnel
