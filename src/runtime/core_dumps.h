// A crashing process must not leave its memory on disk: the configuration it
// read holds the account's password and the connection key. Both executables
// call this first thing, before anything secret is read.
#pragma once

namespace runtime {

// No core file (RLIMIT_CORE 0, inherited by what we start) and the process
// not dumpable (no core through a core pipe either, and no ptrace or
// /proc/<pid>/mem for other processes of the same user). Failures are
// ignored: there is nothing better to do than go on.
void forbidCoreDumps();

}  // namespace runtime
