/*
 * Blocks core dumps through two settings, zeroing the hard limit too so an unprivileged process
 * cannot raise it.
 */
#include "runtime/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace runtime {

void forbidCoreDumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace runtime
