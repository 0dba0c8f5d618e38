// Tunnel client processes: one npc per node, recorded in a pid file
// npc_pids/npc_<token>.pid and recognised again through /proc: a pid counts
// only when its /proc/<pid>/exe resolves to bin/npc and, for a given node,
// its command line holds "-server=<node>". Nothing here stays in memory
// between requests; tests and listing never fail, they only find less. A pid
// file over 64 KiB is not read (it counts as invalid). Clients start in a
// process group of their own, on /dev/null, without the request's CGI
// variables (proc_unix.h), their output going to the node's log
// (openClientLog: through a drainer, so only the client is bin/npc).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace tunnel {

std::string safeServerName(std::string_view node);
std::string pidFileForServer(std::string_view node);
[[nodiscard]] base::Result<pid_t> readPidFile(const std::string& path);
// An empty node means any node.
bool processRunning(pid_t pid, std::string_view node);
// The same against the client executable resolved once (resolvedNpcPath), for
// a look at every client of a request.
std::string resolvedNpcPath();
bool processRunningAs(pid_t pid, std::string_view node, const std::string& npc);
bool isNpcRunning();
// Makes sure one tunnel process serves the node with this key; launches one
// if needed and waits 900 ms for it to settle. A recorded client for the
// node that was started with the same key (its "-vkey=" argument) is kept,
// so a reconnect does not break a working session; one started with another
// key is ended first and replaced, since the service has replaced that key
// and the client would retry it for ever. When that client cannot be ended
// the start fails and keeps its record.
[[nodiscard]] base::Status startNpc(std::string_view node, std::string_view key);
// startNpc for several nodes with one settle wait: every missing or
// replaced client is launched first (ending untracked clients of ours for
// that node, and a client of ours for another node that holds the same pid
// file), then after 900 ms each is checked. One result per node, in node order; the log lines
// of the successful starts come in node order too.
std::vector<base::Status> startNpcs(const std::vector<std::string>& nodes, std::string_view key);
// Ends every live process of our bin/npc, named by a pid file or not (as
// endClients does), and removes every pid file and npc.pid. No other process
// is signalled. Returns the clients that could not be ended.
// REQUIRES: the caller holds the tunnel lock.
std::vector<pid_t> endAllClients();
// Ends these clients of ours: SIGTERM, up to 2 s for them to go, then
// SIGKILL to whoever is left and a last check. A client that ignores
// SIGTERM would otherwise outlive a stop and run on beside the next start's.
// The caller has found them ours (a replaced executable included); a pid
// whose process changed since is not signalled again. Returns the pids
// still running after all that.
std::vector<pid_t> endClients(const std::vector<pid_t>& pids);
std::vector<std::string> getRunningServers();

// The npc_*.pid files of pidDir, full paths in ascending byte order of names.
std::vector<std::string> listPidFiles();
// Removes every npc_*.pid file of pidDir, in that order, and npc.pid; the
// first failure other than "does not exist" (a pid directory that cannot
// be read included) after every removal was tried.
[[nodiscard]] base::Status removePidFiles();

}  // namespace tunnel
