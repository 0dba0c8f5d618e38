// The few Unix process primitives the tunnel layer needs.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace tunnel {

// Signal 0 succeeds, or fails with EPERM (exists, another user's).
bool processAlive(pid_t pid);
// Makes the prepared launch the leader of a new process group, with default
// signal dispositions and an empty signal mask.
void setDetached(posix_spawnattr_t* attr);
// SIGTERM to that one process (not its group); failures are ignored.
void terminatePID(pid_t pid);

}  // namespace tunnel
