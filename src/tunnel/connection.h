// Connecting and disconnecting the tunnel as a whole for the stored account:
// through the application's service script when it handles the command,
// otherwise directly through the tunnel processes layer. Also the page
// actions start, select_client and stop, and the page's connection state.
//
// Requests (and the supervisor) are separate processes. Every change of the
// tunnel's state happens under an exclusive lock on npc.lock in the data
// directory (TunnelLock): the direct start from listing the running nodes to
// the last check, every stop, and an account switch's clean-up. A start
// re-checks under the lock that the account it starts for is still the one
// in config.json, so no client starts after a sign-out. No API call and no
// service script run happens under the lock. The service script runs for at
// most 60 seconds; a script that hangs is killed with its process group and
// counts as failed. Children get the environment without the request's CGI
// variables.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/form.h"
#include "frame/page.h"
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
  ~TunnelLock();
  TunnelLock(const TunnelLock&) = delete;
  TunnelLock& operator=(const TunnelLock&) = delete;

 private:
  int fd_ = -1;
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
// process's request budget (account/api.h): a long-running caller starts a
// fresh one (account::startRequestBudget) before each connect.
[[nodiscard]] base::Status connectStoredAccount();
// Starts again the nodes of the last direct start (npc_nodes) with the key
// stored in config.json, under the lock, re-checking the account; asks the
// service nothing. Fails when nothing is recorded or the account changed.
[[nodiscard]] base::Status reconnectRecordedNodes();
// Under the lock: every live process of our bin/npc ended (named by a pid
// file or not, and no other process; endClients), every pid file, npc.pid and npc_nodes
// removed. No service script, no timestamps. The three above and this one take
// the lock themselves: a caller must not hold it.
void stopAllClients();
// The same for a caller that holds the lock already (an account switch
// clears the account's files under the same lock).
void stopAllClientsLocked();
// The tunnel's part of an account switch, after its clients were ended and
// under the lock: the pid files, npc_nodes, the link history and the
// clients' output with the keys that mask it (runtime/client_logs.h). The
// owner's stop mark stays: it is the owner's, not the account's, and the
// next owner's connect lifts it. The first failure other than "does not
// exist" after every removal was tried.
[[nodiscard]] base::Status clearAccountFiles();

// ---- the page's connect and disconnect ----

// The owner's connect. It takes its start ticket (stop_mark.h) first, asks
// the service, applies the record's own choices (sub-client, flags) and the
// fetched key and primary node to config.json as stored at that moment (not
// at all when it holds another account by then), lifts the owner's stop
// mark itself, then runs the service script's "connect"; when that fails,
// starts the nodes as startNodesForAccount does. A stop that came after the
// ticket makes it launch nothing and fail with "连接已被停止" (kind
// stoppedMeanwhile). When only some nodes started it records the connect
// time and fails with "已启动 1/2 个节点：" and the failed nodes' entries
// (kind partialStart).
[[nodiscard]] base::Status startNpcByConfig(const state::Config& cfg);
// The owner's stop, whatever the service script can do: the script's
// "stop" first; then, under the lock, it raises the stop generation and sets
// the owner's stop mark; then it ends the supervisor itself, then every
// client (escalating to SIGKILL), and records the disconnect time. A start
// that began after the stop and lifted it meanwhile keeps its supervisor
// and clients. Fails only when the mark could not be saved: everything is
// stopped all the same, but the stop may not survive a restart.
[[nodiscard]] base::Status stopNpc();
// Whether this process ran an owner's stop: nothing in that request may
// start a supervisor.
bool ownerStoppedInThisProcess();
// Takes the lock itself; no account check. An owner's start.
[[nodiscard]] base::Status startNpcServers(const std::vector<std::string>& nodes, std::string_view key);
void stopNpcExcept(const std::vector<std::string>& nodes);

using IdentityFn = std::function<std::string(std::string_view)>;
std::vector<std::string> reconcileServerEndpoints(const std::vector<std::string>& wanted,
                                                  const std::vector<std::string>& running,
                                                  const IdentityFn& identity);
std::string serverEndpointIdentity(std::string_view address);
[[nodiscard]] base::Status invokeService(std::string_view command);

// The replaceable connect and disconnect references; page actions use only
// these.
extern base::Status (*startNpcByConfigFunc)(const state::Config& cfg);
extern base::Status (*stopNpcFunc)();

void actionStart(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
void actionSelectClient(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
void actionStop(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
// Page contribution: Status.
void fillStatus(frame::PageData& page);

// Test hooks, only tests call these.
//
// Replaces the system resolver behind serverEndpointIdentity: the function
// gets a host name and fills in its addresses as text (both families), or
// answers false when the name does not resolve. An empty function restores
// the system resolver (bounded by 2 seconds).
using ResolverFn = std::function<bool(std::string_view host, std::vector<std::string>& addresses)>;
void setResolverForTest(ResolverFn fn);
// Replaces the bound on one service script run (60 seconds); on the bound the
// script's process group is killed and the run counts as failed.
void setServiceTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace tunnel
