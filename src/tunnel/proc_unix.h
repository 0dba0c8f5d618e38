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

// The environment handed to every program we start (tunnel clients, the
// supervisor, the service script, the DNS helper): only PATH, LANG, LC_*,
// TZ, HOME and QUORVELAN_* of this process's environment. A web server adds
// variables of its own that we cannot list in advance (REDIRECT_HTTP_COOKIE,
// SSL_*, HTTPS, DOCUMENT_ROOT...); a client or supervisor lives for days and
// must not keep the owner's session in its /proc/<pid>/environ, and a helper
// run as root must not be steered by whatever else the caller set. The
// pointers stay valid while the environment is not changed.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** get() { return entries_.data(); }

 private:
  std::vector<char*> entries_;
};
// Whether a "NAME=value" entry is handed on.
bool passedToChildren(const char* entry);
// Leaves only descriptors 0, 1 and 2 to the started program: it must not
// keep a lock, a web server's pipe or a socket of the request open for its
// whole life.
void closeInheritedDescriptors(posix_spawn_file_actions_t* actions);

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
