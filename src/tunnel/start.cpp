#include "tunnel/start.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "runtime/client_logs.h"
#include "runtime/file_lock.h"
#include "runtime/paths.h"
#include "service/api.h"
#include "service/login.h"
#include "tunnel/link_history.h"
#include "tunnel/node_address.h"
#include "tunnel/node_names.h"
#include "tunnel/process.h"
#include "tunnel/service_view.h"

namespace tunnel {
namespace {

constexpr char kAccountGone[] = "登录信息已失效，请重新登录";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// The most clients one start launches; a longer list is cut when it is read.
constexpr std::size_t kMaxStartNodes = 64;

std::string recordPath() { return base::joinPath({runtime::paths().varDir, "npc_nodes"}); }

// The account and the wanted nodes of the last direct start, one per line,
// so that a supervisor can bring the same clients back without asking the
// service. A name or node holding a line feed cannot be recorded.
void recordNodes(std::string_view username, const std::vector<std::string>& nodes) {
  std::string text(username);
  text.push_back('\n');
  for (const std::string& n : nodes) text.append(base::trim(n)).push_back('\n');
  if (text.size() > kMaxRecordBytes || std::count(text.begin(), text.end(), '\n') != 1 + static_cast<long>(nodes.size())) {
    (void)base::removeFile(recordPath());
    return;
  }
  (void)base::writeFile(recordPath(), text, 0640);
}

// REQUIRES: the tunnel lock is held.
[[nodiscard]] base::Result<StartOutcome> startLocked(const std::vector<std::string>& nodes, std::string_view key,
                                       const IdentityFn& identity, const StartTicket& ticket, Starter starter) {
  TRY(mayLaunch(ticket, starter));
  std::vector<std::string> running = getRunningServers();
  std::vector<std::string> wanted = reconcileServerEndpoints(nodes, running, identity);
  if (wanted.empty()) return base::fail("节点列表为空");
  // Nodes that differ only outside letters and digits share one pid file;
  // a second client there would have no record of its own.
  std::set<std::string> tokens;
  std::erase_if(wanted, [&](const std::string& n) { return !tokens.insert(safeServerName(n)).second; });
  if (wanted.size() > kMaxStartNodes) wanted.resize(kMaxStartNodes);
  stopNpcExcept(wanted);
  std::vector<base::Status> results = startNpcs(wanted, key);
  StartOutcome outcome;
  outcome.wanted = wanted.size();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!results[i]) outcome.failures.push_back(wanted[i] + ": " + results[i].error().text());
  }
  if (outcome.failures.size() == wanted.size()) return base::fail(base::join(outcome.failures, "; "));
  return outcome;
}

[[nodiscard]] base::Status connectStoredAccountFrom(const StartTicket& ticket) {
  state::Config cfg = state::loadConfig();
  if (cfg.Username.empty() || cfg.Password.empty()) return base::fail(kAccountGone);
  base::Result<service::ServerList> list = service::fetchSmartDnsServerList(cfg);
  if (!list) return std::unexpected(list.error());
  TRY(state::updateConfig(cfg.Username, [&](state::Config& stored) {
    stored.VerifyKey = list->key;
    if (!base::trim(list->response.Primary).empty()) stored.Server = list->response.Primary;
  }));
  TRY(startForAccount(cfg.Username, list->nodes, list->key, ticket, Starter::background, &list->names));
  return {};
}

}  // namespace

namespace {

runtime::FileLock takeTunnelLock(CreateDataDir create) {
  const std::string& dir = runtime::paths().varDir;
  const std::string path = base::joinPath({dir, "npc.lock"});
  runtime::FileLock lock(path, runtime::LockMode::exclusive, runtime::LockWait::yes);
  if (lock.opened() || lock.error() != ENOENT || create == CreateDataDir::no || !base::makeDirs(dir, 0750)) return lock;
  return runtime::FileLock(path, runtime::LockMode::exclusive, runtime::LockWait::yes);
}

}  // namespace

TunnelLock::TunnelLock(CreateDataDir create) : lock_(takeTunnelLock(create)) {}

base::Result<StartOutcome> startForAccount(std::string_view username, const std::vector<std::string>& nodes,
                                           std::string_view key, const StartTicket& ticket, Starter starter,
                                           const std::vector<std::string>* names) {
  IdentityFn identity = identitiesLookedUpBefore(nodes, kMaxStartNodes * 2);
  TunnelLock lock(CreateDataDir::yes);
  // The account may have been signed out (or replaced) while this request
  // talked to the service; its clients must not start after that clean-up.
  if (username.empty() || state::loadConfig().Username != username) return base::fail(kAccountGone);
  base::Result<StartOutcome> outcome = startLocked(nodes, key, identity, ticket, starter);
  if (outcome) {
    recordNodes(username, nodes);
    if (names != nullptr) recordNodeNames(nodes, *names);
  }
  return outcome;
}

base::Error partialStart(const StartOutcome& outcome) {
  std::string text = "已启动 " + std::to_string(outcome.wanted - outcome.failures.size()) + "/" +
                     std::to_string(outcome.wanted) + " 个节点：" + base::join(outcome.failures, "; ");
  return base::Error(base::ErrorKind::partialStart, std::move(text), {}, nullptr);
}

base::Status startNpcServers(const std::vector<std::string>& nodes, std::string_view key) {
  const StartTicket ticket = beginStart();
  IdentityFn identity = identitiesLookedUpBefore(nodes, kMaxStartNodes * 2);
  TunnelLock lock(CreateDataDir::yes);
  TRY(startLocked(nodes, key, identity, ticket, Starter::owner));
  return {};
}

base::Status startNodesForAccount(std::string_view username, const std::vector<std::string>& nodes,
                                  std::string_view key) {
  TRY(startForAccount(username, nodes, key, beginStart(), Starter::background));
  return {};
}

base::Status connectStoredAccount() { return connectStoredAccountFrom(beginStart()); }

base::Status reconnectRecordedNodes() {
  const StartTicket ticket = beginStart();
  base::Result<std::string> text = base::readFileLimited(recordPath(), kMaxRecordBytes + 1);
  if (!text || text->size() > kMaxRecordBytes) return base::fail("没有已记录的节点");
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (lines.size() < 2) return base::fail("没有已记录的节点");
  std::string username = std::move(lines.front());
  lines.erase(lines.begin());
  state::Config cfg = state::loadConfig();
  if (cfg.Username != username) return base::fail(kAccountGone);
  TRY(startForAccount(username, lines, cfg.VerifyKey, ticket, Starter::background));
  return {};
}

void stopAllClients() {
  TunnelLock lock(CreateDataDir::no);
  stopAllClientsLocked();
}

void stopAllClientsKeepingRecord() {
  TunnelLock lock(CreateDataDir::no);
  (void)endAllClients();
}

void stopAllClientsLocked() {
  (void)endAllClients();
  (void)base::removeFile(recordPath());
  (void)forgetNodeNames();
}

base::Status clearAccountFiles() {
  base::Status first = removePidFiles();
  auto keep = [&first](base::Status st) {
    if (!st && first) first = st;
  };
  keep(base::removeFile(recordPath()));
  keep(forgetNodeNames());
  // Its bars name the account's nodes for a day, its lines for a week.
  keep(clearHistory(historyPath()));
  // What the service said of the account's sub-client.
  keep(forgetServiceView());
  keep(forgetPendingRtt());
  // The clients' output names the account's nodes and echoes its key.
  if (base::Status st = runtime::removeClientLogs(); !st) {
    keep(st);
  } else {
    // The keys that mask what is left of that output go only with it.
    keep(base::removeFile(runtime::clientKeysFile()));
  }
  return first;
}

void stopNpcExcept(const std::vector<std::string>& nodes) {
  std::set<std::string> keep;
  for (const std::string& node : nodes) keep.insert(safeServerName(node));
  std::vector<pid_t> unwanted;
  for (const std::string& file : listPidFiles()) {
    std::string_view name = file;
    name.remove_prefix(name.rfind('/') + 1);
    name.remove_prefix(4);  // "npc_"
    name.remove_suffix(4);  // ".pid"
    if (keep.contains(std::string(name))) continue;
    if (base::Result<pid_t> pid = readPidFile(file); pid && processRunning(*pid, "")) unwanted.push_back(*pid);
    (void)base::removeFile(file);
  }
  (void)endClients(unwanted);
}

}  // namespace tunnel
