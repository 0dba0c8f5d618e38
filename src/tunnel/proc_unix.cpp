#include "tunnel/proc_unix.h"

#include <cerrno>
#include <csignal>

namespace tunnel {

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

}  // namespace tunnel
