#include "tunnel/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "account/api.h"
#include "account/login.h"
#include "base/file.h"
#include "base/host_port.h"
#include "base/text.h"
#include "runtime/client_logs.h"
#include "runtime/paths.h"
#include "network/addresses.h"
#include "state/timestamps.h"
#include "supervisor/supervisor.h"
#include "tunnel/link_history.h"
#include "tunnel/proc_unix.h"
#include "tunnel/process.h"
#include "tunnel/stop_mark.h"

namespace tunnel {

base::Status (*startNpcByConfigFunc)(const state::Config& cfg) = startNpcByConfig;
base::Status (*stopNpcFunc)() = stopNpc;

namespace {

bool& stoppedInThisProcess() {
  static bool stopped = false;
  return stopped;
}

constexpr std::chrono::milliseconds kResolveLimit{2000};
// Lookups of one start that run side by side; a resolver that never answers
// then costs one limit per eight names, not one per name.
constexpr std::size_t kParallelLookups = 8;

// Test hooks, built on first use so that nothing runs before main.
ResolverFn& resolverHook() {
  static ResolverFn fn;
  return fn;
}
std::chrono::milliseconds& serviceTimeLimit() {
  static std::chrono::milliseconds limit{std::chrono::seconds(60)};
  return limit;
}

// ---- addresses -------------------------------------------------------------

std::string identityWithin(std::string_view address, std::chrono::milliseconds limit);

// host:port or [host]:port: only a bracketed host may hold colons, the port
// follows the last colon, and a stray bracket anywhere fails the split.
constexpr base::HostPortRules kNodeAddress{.strictBrackets = true};

struct CanonicalIP {
  std::string text;
  bool v4 = false;  // IPv4, or IPv4-mapped IPv6
};

// The canonical text of an IP literal without zone, or nothing when the text
// is no IP literal.
std::optional<CanonicalIP> canonicalIP(std::string_view text) {
  std::optional<network::IPAddr> ip = network::parseIP(text);
  if (!ip) return std::nullopt;
  return CanonicalIP{network::ipText(*ip), network::isIPv4Form(*ip)};
}

// The system resolver, bounded: an asynchronous lookup that is given up after
// the limit. A lookup that cannot be cancelled still owns its request block,
// which is then left to the end of this short-lived process.
bool systemResolve(std::string_view host, std::vector<std::string>& addresses, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return false;
  struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb cb{};
  };
  auto* lookup = new Lookup;
  lookup->name = std::string(host);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->name.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete lookup;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::gai_error(&lookup->cb) == EAI_INPROGRESS) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::gai_suspend(list, 1, &ts);
  }
  int err = ::gai_error(&lookup->cb);
  if (err == EAI_INPROGRESS) {
    int cancel = ::gai_cancel(&lookup->cb);
    if (cancel == EAI_NOTCANCELED) return false;  // still in use: leaked on purpose
    if (cancel == EAI_ALLDONE && lookup->cb.ar_result != nullptr) ::freeaddrinfo(lookup->cb.ar_result);
    delete lookup;
    return false;
  }
  if (err != 0) {
    delete lookup;
    return false;
  }
  char text[INET6_ADDRSTRLEN];
  for (const addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr != nullptr && ::inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeaddrinfo(lookup->cb.ar_result);
  delete lookup;
  return true;
}

// The canonical address the host name stands for, or the host in lower case.
// The lookup gets at most `limit` (and no more than 2 s).
std::string resolvedHostText(std::string_view host, std::chrono::milliseconds limit) {
  std::vector<std::string> addresses;
  bool ok = false;
  if (!host.empty() && limit > std::chrono::milliseconds::zero()) {
    ok = resolverHook() ? resolverHook()(host, addresses) : systemResolve(host, addresses, std::min(limit, kResolveLimit));
  }
  if (!ok) return base::toLower(host);
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const std::string& a : addresses) {
    std::optional<CanonicalIP> ip = canonicalIP(a);
    if (!ip) continue;
    (ip->v4 ? v4 : v6).push_back(std::move(ip->text));
  }
  if (!v4.empty()) return *std::min_element(v4.begin(), v4.end());
  if (!v6.empty()) return *std::min_element(v6.begin(), v6.end());
  return base::toLower(host);
}

// ---- the service script ----------------------------------------------------

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

[[nodiscard]] base::Status scriptFailure(std::string_view description, std::string_view output) {
  return base::fail(std::string(description) + ": " + std::string(base::trim(output)));
}

struct ScriptEnd {
  enum class How { exited, timedOut, lost } how = How::exited;
  int status = 0;  // wait status when exited, errno when lost
};

// Waits for both the end of the output and the exit of the script, within
// the time limit.
ScriptEnd collectScript(pid_t pid, int out, std::string& output) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + serviceTimeLimit();
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
  };
  char buf[4096];
  for (bool eof = false; !eof;) {
    int left = msLeft();
    if (left <= 0) return {ScriptEnd::How::timedOut};
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;  // time is checked above; EINTR retries
    ssize_t got = ::read(out, buf, sizeof buf);
    if (got > 0) output.append(buf, static_cast<std::size_t>(got));
    if (got == 0 || (got < 0 && errno != EINTR)) eof = true;
  }
  // The output is closed; the script ends at about the same moment, unless
  // it closed its streams and went on.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return {ScriptEnd::How::exited, status};
    if (r < 0 && errno != EINTR) return {ScriptEnd::How::lost, errno};
    if (msLeft() <= 0) return {ScriptEnd::How::timedOut};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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

// The identities of the wanted nodes, looked up before the lock is taken: a
// name lookup may take seconds, and other requests (a stop among them) wait
// for the lock. Running nodes are mostly the same texts. The lookups run
// side by side, eight at a time, each within what is left of the request's
// budget; a lookup that no longer fits is not made (the name stands for
// itself).
IdentityFn identitiesLookedUpBefore(const std::vector<std::string>& nodes) {
  std::vector<std::string> texts;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : nodes) {
    std::string_view text = base::trim(raw);
    if (text.empty() || texts.size() >= kMaxStartNodes * 2 || !seen.emplace(text).second) continue;
    texts.emplace_back(text);
  }
  std::vector<std::string> identities(texts.size());
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + account::requestTimeLeft();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < texts.size();) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      identities[i] = identityWithin(texts[i], std::min(left, kResolveLimit));
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t n = 1; n < std::min(texts.size(), kParallelLookups); ++n) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads (a process limit): fewer lookups side by side
    }
  }
  work();
  for (std::thread& t : workers) t.join();
  auto known = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (std::size_t i = 0; i < texts.size(); ++i) known->emplace(std::move(texts[i]), std::move(identities[i]));
  return [known](std::string_view text) {
    auto it = known->find(text);
    return it != known->end() ? it->second : serverEndpointIdentity(text);
  };
}

// What one start achieved for its wanted nodes.
struct StartOutcome {
  std::size_t wanted = 0;
  std::vector<std::string> failures;  // "node: reason", in node order
};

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

// startNodesForAccount with the ticket taken where the start began.
[[nodiscard]] base::Result<StartOutcome> startForAccount(std::string_view username, const std::vector<std::string>& nodes,
                                           std::string_view key, const StartTicket& ticket, Starter starter) {
  IdentityFn identity = identitiesLookedUpBefore(nodes);
  TunnelLock lock(CreateDataDir::yes);
  // The account may have been signed out (or replaced) while this request
  // talked to the service; its clients must not start after that clean-up.
  if (username.empty() || state::loadConfig().Username != username) return base::fail(kAccountGone);
  base::Result<StartOutcome> outcome = startLocked(nodes, key, identity, ticket, starter);
  if (outcome) recordNodes(username, nodes);
  return outcome;
}

// "已启动 1/2 个节点：" and the failed nodes' entries.
base::Error partialStart(const StartOutcome& outcome) {
  std::string text = "已启动 " + std::to_string(outcome.wanted - outcome.failures.size()) + "/" +
                     std::to_string(outcome.wanted) + " 个节点：" + base::join(outcome.failures, "; ");
  return base::Error(base::ErrorKind::partialStart, std::move(text), {}, nullptr);
}

[[nodiscard]] base::Status connectStoredAccountFrom(const StartTicket& ticket) {
  state::Config cfg = state::loadConfig();
  if (cfg.Username.empty() || cfg.Password.empty()) return base::fail(kAccountGone);
  base::Result<account::ServerList> list = account::fetchSmartDnsServerList(cfg);
  if (!list) return std::unexpected(list.error());
  TRY(state::updateConfig(cfg.Username, [&](state::Config& stored) {
    stored.VerifyKey = list->key;
    if (!base::trim(list->response.Primary).empty()) stored.Server = list->response.Primary;
  }));
  TRY(startForAccount(cfg.Username, list->nodes, list->key, ticket, Starter::background));
  return {};
}

}  // namespace

// ---- the tunnel lock ---------------------------------------------------------

TunnelLock::TunnelLock(CreateDataDir create) {
  const std::string& dir = runtime::paths().varDir;
  std::string path = base::joinPath({dir, "npc.lock"});
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd_ < 0 && errno == ENOENT && create == CreateDataDir::yes && base::makeDirs(dir, 0750)) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  }
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) break;
  }
}

TunnelLock::~TunnelLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- connect and disconnect --------------------------------------------------

base::Status startNpcByConfig(const state::Config& cfg) {
  // Before the service is asked: a stop while it answers wins.
  const StartTicket ticket = beginStart();
  base::Result<account::ServerList> list = account::fetchSmartDnsServerList(cfg);
  if (!list) return std::unexpected(list.error());
  // Only this action's own change goes into the file as stored now: another
  // request may have logged in, out or chosen something else meanwhile.
  TRY(state::updateConfig(cfg.Username, [&](state::Config& stored) {
    stored.ClientID = cfg.ClientID;
    stored.AutoStart = cfg.AutoStart;
    stored.AutoDaemon = cfg.AutoDaemon;
    stored.VerifyKey = list->key;
    if (!base::trim(list->response.Primary).empty()) stored.Server = list->response.Primary;
  }));
  {
    // The owner's connect lifts the owner's stop itself, whether or not the
    // script can run, and before the script decides about the supervisor.
    TunnelLock lock(CreateDataDir::yes);
    TRY(mayLaunch(ticket, Starter::owner));
  }
  // Before the supervisor that "connect" starts can write its first samples:
  // the history takes the owner's stop as over from here.
  recordHistory("start");
  std::optional<base::Error> partial;
  if (!invokeService("connect")) {
    base::Result<StartOutcome> outcome = startForAccount(cfg.Username, list->nodes, list->key, ticket, Starter::owner);
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->failures.empty()) partial = partialStart(*outcome);
  }
  state::saveConnectTime();
  state::clearDisconnectTime();
  if (partial) return std::unexpected(*partial);
  return {};
}

base::Status stopNpc() {
  // First: whatever the ending supervisor samples from here on is the stop.
  recordHistory("stop");
  // The script before the program's own part: a start that begins after
  // this stop has been recorded must find it recorded last.
  (void)invokeService("stop");
  OwnerStop stop;
  {
    // No start that began before this point launches after it, and a
    // supervisor started meanwhile ends by itself.
    TunnelLock lock(CreateDataDir::yes);
    stop = recordOwnerStop();
  }
  stoppedInThisProcess() = true;
  // Whatever the script did (it may not have run at all): the supervisor
  // ends before the clients, or it would bring them back; neither ends when
  // a start that began after this stop has lifted it meanwhile.
  supervisor::endSupervisorUnless([&stop] { return stopLifted(stop); });
  {
    // A start that was killed before it recorded its client left one no
    // script knows of.
    TunnelLock lock(CreateDataDir::no);
    if (!stopLifted(stop)) stopAllClientsLocked();
  }
  state::saveDisconnectTime();
  state::clearConnectTime();
  return stop.saved;
}

bool ownerStoppedInThisProcess() { return stoppedInThisProcess(); }

base::Status startNpcServers(const std::vector<std::string>& nodes, std::string_view key) {
  const StartTicket ticket = beginStart();
  IdentityFn identity = identitiesLookedUpBefore(nodes);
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

void stopAllClientsLocked() {
  (void)endAllClients();
  (void)base::removeFile(recordPath());
}

base::Status clearAccountFiles() {
  base::Status first = removePidFiles();
  auto keep = [&first](base::Status st) {
    if (!st && first) first = st;
  };
  keep(base::removeFile(recordPath()));
  // Its bars name the account's nodes for a day, its lines for a week.
  keep(clearHistory(historyPath()));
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

std::vector<std::string> reconcileServerEndpoints(const std::vector<std::string>& wanted,
                                                  const std::vector<std::string>& running,
                                                  const IdentityFn& identity) {
  // A lookup may take seconds: each distinct text is resolved once.
  std::map<std::string, std::string, std::less<>> identities;
  auto identityOf = [&](std::string_view text) -> const std::string& {
    auto it = identities.find(text);
    if (it == identities.end()) it = identities.emplace(std::string(text), identity(text)).first;
    return it->second;
  };

  std::map<std::string, std::string, std::less<>> runningText;
  for (const std::string& raw : running) {
    std::string_view text = base::trim(raw);
    if (text.empty()) continue;
    runningText.emplace(identityOf(text), std::string(text));  // the first one wins
  }
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (const std::string& raw : wanted) {
    std::string_view text = base::trim(raw);
    if (text.empty()) continue;
    const std::string& id = identityOf(text);
    if (!seen.insert(id).second) continue;
    auto it = runningText.find(id);
    out.push_back(it != runningText.end() ? it->second : std::string(text));
  }
  return out;
}

std::string serverEndpointIdentity(std::string_view address) {
  return identityWithin(address, std::min(account::requestTimeLeft(), kResolveLimit));
}

namespace {

std::string identityWithin(std::string_view address, std::chrono::milliseconds limit) {
  std::string_view text = base::trim(address);
  const auto split = base::splitHostPort(text, kNodeAddress);
  if (!split) return base::toLower(text);
  std::string host;
  if (std::optional<CanonicalIP> ip = canonicalIP(split->host)) {
    host = std::move(ip->text);
  } else {
    host = resolvedHostText(split->host, limit);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::string(*split->port);
}

}  // namespace

base::Status invokeService(std::string_view command) {
  const std::string& script = runtime::paths().serviceScript;
  struct stat st{};
  if (script.empty() || ::stat(script.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::fail("服务管理脚本不存在");
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return scriptFailure(std::string("pipe: ") + std::strerror(errno), "");

  std::string cmd(command);
  std::string shell = "/bin/sh";
  char* argv[] = {shell.data(), const_cast<char*>(script.c_str()), cmd.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  closeInheritedDescriptors(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that a script that overruns its time is killed with
  // everything it started.
  setDetached(&attr);
  pid_t pid = 0;
  ChildEnvironment env;
  int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, env.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return scriptFailure("fork/exec " + shell + ": " + std::strerror(rc), "");
  }

  std::string output;
  ScriptEnd end = collectScript(pid, pipeFds[0], output);
  ::close(pipeFds[0]);
  switch (end.how) {
    case ScriptEnd::How::timedOut:
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return scriptFailure("time limit of " + std::to_string(serviceTimeLimit().count()) + " ms exceeded", output);
    case ScriptEnd::How::lost:
      return scriptFailure(std::string("waitpid: ") + std::strerror(end.status), output);
    case ScriptEnd::How::exited:
      break;
  }
  if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) return {};
  return scriptFailure(describeExit(end.status), output);
}

// ---- page actions ------------------------------------------------------------

namespace {

enum class EmptyClientID { keepsStored, replaces };

struct ActionTexts {
  std::string_view success;
  std::string_view failurePrefix;
};

void setError(frame::PageData& page, std::string text) {
  page.Message = std::move(text);
  page.MessageType = "error";
}

void connectFromForm(const frame::Form& form, const state::Config& cfg, frame::PageData& page, EmptyClientID mode,
                     const ActionTexts& texts) {
  if (cfg.Username.empty() || cfg.Password.empty()) {
    setError(page, "登录信息已失效，请重新登录");
    return;
  }
  state::Config next = cfg;
  std::string_view clientID = base::trim(form.get("client_id"));
  if (!clientID.empty() || mode == EmptyClientID::replaces) next.ClientID = std::string(clientID);
  next.AutoStart = !form.get("auto_start").empty();
  next.AutoDaemon = !form.get("auto_daemon").empty();
  if (mode == EmptyClientID::keepsStored && next.ClientID.empty()) {
    setError(page, "请选择要连接的子客户端");
    return;
  }
  if (base::Status st = startNpcByConfigFunc(next); !st) {
    // Some nodes run: not a failure of the whole start, but not all is well.
    bool partial = base::hasKind(st.error(), base::ErrorKind::partialStart);
    bool overtaken = base::hasKind(st.error(), base::ErrorKind::stoppedMeanwhile);
    setError(page, partial || overtaken ? st.error().text() : std::string(texts.failurePrefix) + st.error().text());
    return;
  }
  page.Message = std::string(texts.success);
  page.MessageType.clear();
}

}  // namespace

void actionStart(const frame::Form& form, const state::Config& cfg, frame::PageData& page) {
  connectFromForm(form, cfg, page, EmptyClientID::keepsStored, {"连接已启动并同步", "启动失败："});
}

void actionSelectClient(const frame::Form& form, const state::Config& cfg, frame::PageData& page) {
  connectFromForm(form, cfg, page, EmptyClientID::replaces, {"客户端已切换", "切换客户端失败："});
}

void actionStop(const frame::Form&, const state::Config&, frame::PageData& page) {
  if (base::Status st = stopNpcFunc(); !st) {
    setError(page, "已停止，但未能保存停止状态：" + st.error().text());
    return;
  }
  page.Message = "客户端已停止";
  page.MessageType.clear();
}

void fillStatus(frame::PageData& page) {
  page.Connected = !getRunningServers().empty();
  page.Status = page.Connected ? "已连接" : "未连接";
}

void setResolverForTest(ResolverFn fn) { resolverHook() = std::move(fn); }
void setServiceTimeLimitForTest(std::chrono::milliseconds limit) { serviceTimeLimit() = limit; }

}  // namespace tunnel
