// Starting and ending the tunnel's clients as a whole, for the stored
// account, and the record of the last direct start (npc_nodes).
//
// Requests (and the supervisor) are separate processes. Every change of the
// tunnel's state happens under an exclusive lock on npc.lock in the data
// directory (TunnelLock): the direct start from listing the running nodes to
// the last check, every stop, and an account switch's clean-up. A start
// re-checks under the lock that the account it starts for is still the one
// in config.json, so no client starts after a sign-out. No API call, name
// lookup or service script run happens under the lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/file_lock.h"
#include "tunnel/stop_mark.h"
#include "state/config.h"

namespace tunnel {

// Holds npc.lock exclusively for as long as it lives (blocking until it is
// free). When the lock file cannot be opened the work goes on unguarded
// rather than fail a connect or a disconnect over it. The descriptor is
// close-on-exec and the clients close every inherited descriptor, so no
// launched process ever holds the lock. Not re-entrant: a second TunnelLock
// in the same process waits for ever.
enum class CreateDataDir { no, yes };
class TunnelLock {
 public:
  explicit TunnelLock(CreateDataDir create = CreateDataDir::yes);

 private:
  runtime::FileLock lock_;
};

// ---- for any process that drives the tunnel (page requests, supervisor) ----
//
// Starts the clients for the nodes under the lock, for the account named
// username: if config.json no longer holds that user name, fails with
// "登录信息已失效，请重新登录" and starts nothing. Otherwise as
// startNpcServers, then records the account and nodes in npc_nodes for
// reconnectRecordedNodes. REQUIRES: the lock is not held by this process.
[[nodiscard]] base::Status startNodesForAccount(std::string_view username, const std::vector<std::string>& nodes,
                                                std::string_view key);
// The supervisor's starts (the three below) are background starts
// (stop_mark.h): each takes its ticket when it begins and launches nothing
// while the owner's stop mark is set.
//
// Connects the stored account directly, without the service script: loads
// config.json (needs a user name and a password), fetches the node list and
// key (outside the lock), stores key and primary node into config.json as it
// is then (nothing if the account changed meanwhile), and starts the nodes
// with startNodesForAccount. Records no timestamps. The API calls draw on the
// process's request budget (service/api.h): a long-running caller starts a
// fresh one (service::startRequestBudget) before each connect.
[[nodiscard]] base::Status connectStoredAccount();
// Starts again the nodes of the last direct start (npc_nodes) with the key
// stored in config.json, under the lock, re-checking the account; asks the
// service nothing. Fails when nothing is recorded or the account changed.
[[nodiscard]] base::Status reconnectRecordedNodes();
// Under the lock: every live process of our bin/npc ended (named by a pid
// file or not, and no other process; endClients), every pid file, npc.pid, npc_nodes
// and the nodes' names removed. No service script, no timestamps. The three above and this one take
// the lock themselves: a caller must not hold it.
void stopAllClients();
// The same but npc_nodes and the names stay: an application stop, after which the next
// application start may find the service out of reach and must still know
// which nodes ran.
void stopAllClientsKeepingRecord();
// The same for a caller that holds the lock already (an account switch
// clears the account's files under the same lock).
void stopAllClientsLocked();
// The tunnel's part of an account switch, after its clients were ended and
// under the lock: the pid files, npc_nodes and the nodes' names, the link history, the
// service's view (service_view.h) and the clients' output with the keys that mask it (runtime/client_logs.h). The
// owner's stop mark stays: it is the owner's, not the account's, and the
// next owner's connect lifts it. The first failure other than "does not
// exist" after every removal was tried.
[[nodiscard]] base::Status clearAccountFiles();

// What one start achieved for its wanted nodes.
struct StartOutcome {
  std::size_t wanted = 0;
  std::vector<std::string> failures;  // "node: reason", in node order
};
// startNodesForAccount with the ticket taken where the start began, by the
// given starter; the outcome tells which nodes failed. The service's names
// of the nodes (service::ServerList::names), when given, are recorded with
// them (node_names.h); without, the names recorded before stay.
[[nodiscard]] base::Result<StartOutcome> startForAccount(std::string_view username,
                                                         const std::vector<std::string>& nodes, std::string_view key,
                                                         const StartTicket& ticket, Starter starter,
                                                         const std::vector<std::string>* names = nullptr);
// "已启动 1/2 个节点：" and the failed nodes' entries (kind partialStart).
base::Error partialStart(const StartOutcome& outcome);

// Takes the lock itself; no account check. An owner's start.
[[nodiscard]] base::Status startNpcServers(const std::vector<std::string>& nodes, std::string_view key);
// Ends the clients of every node not among these, and their pid files.
void stopNpcExcept(const std::vector<std::string>& nodes);


}  // namespace tunnel
