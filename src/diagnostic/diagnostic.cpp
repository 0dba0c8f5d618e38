#include "diagnostic/diagnostic.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <system_error>
#include <thread>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/host_port.h"
#include "base/text.h"
#include "service/api.h"
#include "service/login.h"
#include "diagnostic/executable.h"
#include "diagnostic/outside.h"
#include "curl/curl_init.h"
#include "runtime/paths.h"
#include "tunnel/client_log.h"
#include "tunnel/process.h"

namespace diagnostic {
namespace {

constexpr std::chrono::milliseconds kConnectLimit{4000};
// Name lookups under way at once; the rest wait for a free place, and a
// node's clock starts with its own lookup.
constexpr std::size_t kParallelLookups = 8;
// How often lookups under way are looked at while sockets are polled.
constexpr std::chrono::milliseconds kLookupTick{5};

using Clock = std::chrono::steady_clock;

// An asynchronous system lookup, given up at a deadline. A lookup that
// cannot be cancelled any more still owns its block, which is then left to
// the end of this short-lived process.
class Lookup {
 public:
  Lookup(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {
    hints_.ai_family = AF_UNSPEC;
    hints_.ai_socktype = SOCK_STREAM;
    cb_.ar_name = host_.c_str();
    cb_.ar_service = port_.c_str();
    cb_.ar_request = &hints_;
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // False when the lookup could not be started (rc() tells why).
  bool begin() {
    gaicb* list[] = {&cb_};
    rc_ = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    return rc_ == 0;
  }
  bool inProgress() const { return ::gai_error(const_cast<gaicb*>(&cb_)) == EAI_INPROGRESS; }
  int rc() const { return rc_ != 0 ? rc_ : ::gai_error(const_cast<gaicb*>(&cb_)); }
  // The addresses once done without error; the caller frees them.
  addrinfo* take() {
    addrinfo* list = cb_.ar_result;
    cb_.ar_result = nullptr;
    return list;
  }
  // Gives up: true when the block may be freed now.
  bool cancel() {
    int rc = ::gai_cancel(&cb_);
    if (rc == EAI_NOTCANCELED) return false;
    if (cb_.ar_result != nullptr) ::freeaddrinfo(take());
    return true;
  }

 private:
  std::string host_;
  std::string port_;
  addrinfo hints_{};
  gaicb cb_{};
  int rc_ = 0;
};

void dropLookup(Lookup* lookup) {
  if (lookup != nullptr && lookup->cancel()) delete lookup;  // else leaked on purpose
}

// A blocking lookup within the limit; rc as getaddrinfo's, EAI_AGAIN when
// the limit ran out.
int lookupWithin(const std::string& host, std::chrono::milliseconds limit, addrinfo** out) {
  *out = nullptr;
  if (limit <= std::chrono::milliseconds::zero()) return EAI_AGAIN;
  auto* lookup = new Lookup(host, "");
  if (!lookup->begin()) {
    int rc = lookup->rc();
    delete lookup;
    return rc;
  }
  const Clock::time_point deadline = Clock::now() + limit;
  while (lookup->inProgress() && Clock::now() < deadline) std::this_thread::sleep_for(kLookupTick);
  if (lookup->inProgress()) {
    dropLookup(lookup);
    return EAI_AGAIN;
  }
  int rc = lookup->rc();
  if (rc == 0) *out = lookup->take();
  delete lookup;
  return rc;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6address]:port", as node addresses are written.
[[nodiscard]] base::Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](const char* why) { return base::fail("address " + std::string(address) + ": " + why); };
  const auto split = base::splitHostPort(address);
  if (!split) {
    switch (split.error()) {
      case base::HostPortFault::missingBracket: return bad("missing ']' in address");
      case base::HostPortFault::tooManyColons: return bad("too many colons in address");
      case base::HostPortFault::missingPort:
      case base::HostPortFault::strayBracket: break;
    }
    return bad("missing port in address");
  }
  if (split->port->empty()) return bad("missing port in address");
  return HostPort{std::string(split->host), std::string(*split->port)};
}

std::string resolverError(int rc) {
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

std::string numericAddress(const addrinfo& ai) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ai.ai_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

// One node's port check. Every node's check runs at the same time: each
// starts its own clock and its own 4 s limit, then its connections are
// polled together with the others', so nodes that never answer cost the
// limit once and not once each. A node's addresses are still tried one
// after another within its limit.
class NodeCheck {
 public:
  explicit NodeCheck(std::string_view address) : address_(address) {}
  NodeCheck(const NodeCheck&) = delete;
  NodeCheck& operator=(const NodeCheck&) = delete;
  ~NodeCheck() {
    if (fd_ >= 0) ::close(fd_);
    if (list_ != nullptr) ::freeaddrinfo(list_);
    dropLookup(lookup_);
  }

  // Starts the clock and the lookup of the address (an address literal
  // needs none and connects at once). The 4 s cover both, and never more
  // than what is left of the request's budget.
  void start(Clock::time_point requestDeadline) {
    start_ = Clock::now();
    deadline_ = std::min(start_ + kConnectLimit, requestDeadline);
    base::Result<HostPort> hp = splitHostPort(address_);
    if (!hp) return finish(std::unexpected(hp.error()));
    host_ = hp->host;
    if (start_ >= deadline_) return finish(base::fail("已跳过：本次请求的时间已用完"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list_) == 0) return resolved();
    list_ = nullptr;
    lookup_ = new Lookup(hp->host, hp->port);
    if (!lookup_->begin()) return lookupDone();
  }

  bool resolving() const { return lookup_ != nullptr; }
  // Called now and then while resolving: takes the lookup's answer, or ends
  // the check when its time is up.
  void checkLookup() {
    if (lookup_ == nullptr) return;
    if (!lookup_->inProgress()) return lookupDone();
    if (Clock::now() < deadline_) return;
    dropLookup(std::exchange(lookup_, nullptr));
    lookupFailed_ = true;
    finish(base::fail("lookup " + host_ + ": no answer within 4 s"));
  }

  bool done() const { return done_; }
  bool connecting() const { return !done_ && fd_ >= 0; }
  int fd() const { return fd_; }
  Clock::time_point deadline() const { return deadline_; }

  // After poll: the socket is ready (ready) or nothing happened.
  void advance(bool ready) {
    if (done_ || fd_ < 0) return;
    if (!ready) {
      if (Clock::now() < deadline_) return;
      // The limit ends the whole check, whatever addresses are left.
      closeSocket();
      failed(connectError("connection timed out, no answer within 4 s", ETIMEDOUT));
      return finish(std::move(first_));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    closeSocket();
    if (err == 0) return finish({});
    attemptFailed(err);
  }

  ConnectResult result() const { return {seconds_, status_, trouble()}; }

 private:
  void lookupDone() {
    int rc = lookup_->rc();
    if (rc == 0) list_ = lookup_->take();
    delete std::exchange(lookup_, nullptr);
    if (rc != 0) {
      list_ = nullptr;
      lookupFailed_ = true;
      return finish(base::fail("lookup " + host_ + ": " + resolverError(rc)));
    }
    resolved();
  }
  void resolved() {
    first_ = base::fail("lookup " + host_ + ": no address");
    next_ = list_;
    connectNext();
  }

  // Tries the resolver's addresses in order until one is in progress or
  // connected, or none is left.
  void connectNext() {
    while (next_ != nullptr) {
      current_ = next_;
      next_ = next_->ai_next;
      fd_ = ::socket(current_->ai_family, current_->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, current_->ai_protocol);
      if (fd_ < 0) {
        fd_ = -1;
        if (!attemptFailedNoSocket(errno)) return;
        continue;
      }
      if (::connect(fd_, current_->ai_addr, current_->ai_addrlen) == 0) {
        closeSocket();
        return finish({});
      }
      int err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        if (Clock::now() >= deadline_) advance(false);
        return;  // poll tells the rest
      }
      closeSocket();
      if (!recordFailure(err)) return;
    }
    finish(std::move(first_));
  }

  void attemptFailed(int err) {
    if (recordFailure(err)) connectNext();
  }
  bool attemptFailedNoSocket(int err) { return recordFailure(err); }

  // Remembers the first failure (it concerns the preferred address); true
  // when the next address may still be tried within the limit.
  bool recordFailure(int err) {
    failed(connectError(std::strerror(err), err));
    if (Clock::now() >= deadline_) {
      finish(std::move(first_));
      return false;
    }
    return true;
  }
  void failed(base::Status st) {
    if (!anyFailed_) first_ = std::move(st);
    anyFailed_ = true;
  }
  [[nodiscard]] base::Status connectError(const std::string& why, int err) const {
    return std::unexpected(base::Error::fromErrno("connect " + numericAddress(*current_) + ": " + why, err));
  }
  // Read from the failure that the line shows, the first one.
  Trouble trouble() const {
    if (status_) return Trouble::none;
    if (lookupFailed_) return Trouble::nameResolution;
    switch (status_.error().code()) {
      case ECONNREFUSED: return Trouble::refused;
      case ETIMEDOUT: return Trouble::timedOut;
      case ENETUNREACH:
      case EHOSTUNREACH: return Trouble::unreachable;
      default: return Trouble::other;
    }
  }
  void closeSocket() {
    ::close(fd_);
    fd_ = -1;
  }
  void finish(base::Status st) {
    status_ = std::move(st);
    std::chrono::duration<double> elapsed = Clock::now() - start_;
    seconds_ = elapsed.count();
    done_ = true;
  }

  std::string address_;
  std::string host_;
  Lookup* lookup_ = nullptr;
  Clock::time_point start_;
  Clock::time_point deadline_;
  addrinfo* list_ = nullptr;
  const addrinfo* next_ = nullptr;
  const addrinfo* current_ = nullptr;
  int fd_ = -1;
  base::Status first_;
  bool anyFailed_ = false;
  bool lookupFailed_ = false;
  bool done_ = false;
  base::Status status_;
  double seconds_ = 0;
};

// The hints speak to the NAS owner, who can press the page's buttons or
// reinstall the application, and cannot read the platform's error texts.
constexpr char kHintDNS[] = "域名解析失败：可点击页面下方的“一键配置阿里云DNS”按钮改用公共 DNS，然后重新检测。";
constexpr char kHintRefused[] = "连接被拒绝：该节点可能暂时停机，或其端口被防火墙拦截。请稍后重新检测。";
constexpr char kHintTimedOut[] = "连接超时：所在网络可能拦截了出站连接，请检查路由器或防火墙是否放行。";
constexpr char kHintUnreachable[] = "网络不可达：请检查 NAS 的网关和网络设置。";
constexpr char kHintReinstall[] = "客户端程序缺失或不可执行：请在应用中心重新安装本应用。";
constexpr char kHintServiceUnreachable[] = "连不上服务接口：请确认 NAS 能访问互联网；若域名解析有问题，可点击下方的“一键配置阿里云DNS”按钮。";
constexpr char kHintNotRunning[] = "隧道客户端未运行：点击“连接”按钮启动。";
constexpr char kHintKeyRefused[] =
    "连接密钥被拒绝：请重新登录以获取新的连接密钥，或到服务网站检查该子客户端是否有效。";
constexpr char kHintSilent[] = "节点长时间无应答：该节点可能已停止响应，或网络中断。客户端会自动重连，请稍后重新检测。";
constexpr char kHintVersion[] = "客户端与节点的版本不一致：请在应用中心将本应用更新到最新版本。";
constexpr char kHintClosed[] = "节点结束了会话：客户端会自动重连；若反复出现，请到服务网站检查该子客户端是否有效。";
constexpr char kHintConnecting[] = "客户端正在连接该节点，请稍后重新检测。";
constexpr char kHintClientOutput[] = "可点击“运行日志”查看该节点客户端的输出。";
// The hints that rest on what the other lines found.
constexpr char kHintTimedOutNode[] = "连接超时：其他节点能正常连接，该节点可能已停机或暂时无法访问，请稍后重新检测。";
constexpr char kHintOutboundBlocked[] =
    "连接超时：域名解析和服务接口都正常，但所有节点都无应答，所在网络可能拦截了出站连接，请检查路由器或防火墙是否放行。";
constexpr char kHintServiceDNS[] =
    "连不上服务接口：域名解析也失败了，多半是 DNS 的问题：请按“DNS 解析”一行的提示改用公共 DNS，然后重新检测。";

// The session rule's own limit: the line and the row say the same.
constexpr int kSilentSeconds = static_cast<int>(tunnel::kSilentLimitMs / 1000);

page::DiagnosticResult npcProgramLine() {
  bool ok = isExecutableFile(runtime::paths().npcPath);
  return {"NPC 程序", ok, ok ? "文件存在且可执行" : "文件不存在或不可执行", "", ok ? "" : kHintReinstall};
}

page::DiagnosticResult nameResolutionLine() {
  std::string host(runtime::siteHost());
  addrinfo* list = nullptr;
  int rc = lookupWithin(host, std::min<std::chrono::milliseconds>(kConnectLimit, service::requestTimeLeft()), &list);
  if (rc != 0) return {"DNS 解析", false, resolverError(rc), "", kHintDNS};
  ::freeaddrinfo(list);
  return {"DNS 解析", true, host + " 解析正常", "", ""};
}

// A verdict names this many failed lines at most, then says "等".
constexpr std::size_t kVerdictNames = 3;

std::string countText(const char* format, std::size_t n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(n));
  return buf;
}

}  // namespace

std::vector<ConnectResult> checkServersConnected(std::span<const std::string> addresses) {
  const Clock::time_point requestDeadline = Clock::now() + service::requestTimeLeft();
  std::vector<std::unique_ptr<NodeCheck>> checks;
  checks.reserve(addresses.size());
  for (const std::string& address : addresses) checks.push_back(std::make_unique<NodeCheck>(address));
  std::size_t started = 0;
  std::vector<pollfd> fds;
  std::vector<NodeCheck*> waiting;
  for (;;) {
    std::size_t resolving = 0;
    for (std::size_t i = 0; i < started; ++i) resolving += checks[i]->resolving() ? 1 : 0;
    while (started < checks.size() && resolving < kParallelLookups) {
      checks[started]->start(requestDeadline);
      resolving += checks[started++]->resolving() ? 1 : 0;
    }
    fds.clear();
    waiting.clear();
    Clock::time_point soonest = Clock::time_point::max();
    bool lookupsUnderWay = false;
    for (std::size_t i = 0; i < started; ++i) {
      NodeCheck* c = checks[i].get();
      if (c->done()) continue;
      soonest = std::min(soonest, c->deadline());
      if (c->resolving()) {
        lookupsUnderWay = true;
        continue;
      }
      fds.push_back({c->fd(), POLLOUT, 0});
      waiting.push_back(c);
    }
    if (waiting.empty() && !lookupsUnderWay) {
      if (started == checks.size()) break;
      continue;
    }
    if (lookupsUnderWay) soonest = std::min(soonest, Clock::now() + kLookupTick);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now());
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno != EINTR) {
      // poll itself failing leaves only the limits to end the checks.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i]->advance(n > 0 && fds[i].revents != 0);
    for (std::size_t i = 0; i < started; ++i) checks[i]->checkLookup();
  }
  std::vector<ConnectResult> results;
  results.reserve(checks.size());
  for (const auto& c : checks) results.push_back(c->result());
  return results;
}

ConnectResult checkServerConnected(std::string_view address) {
  const std::string one(address);
  return checkServersConnected(std::span<const std::string>(&one, 1)).front();
}

std::string latencyText(double seconds) {
  // printf rounds the exact binary value in the current rounding mode
  // (to nearest, ties to even), which is the rounding the page promises.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f ms", seconds * 1000);
  return buf;
}

std::string troubleHint(Trouble trouble) {
  switch (trouble) {
    case Trouble::nameResolution: return kHintDNS;
    case Trouble::refused: return kHintRefused;
    case Trouble::timedOut: return kHintTimedOut;
    case Trouble::unreachable: return kHintUnreachable;
    case Trouble::none:
    case Trouble::other: break;
  }
  return {};
}

// A failed attempt keeps its time too (how long it took to fail: about
// 4000 ms on a time-out); the page and the copied text label it as the
// attempt's time, not as a round trip.
std::string nodeLatency(const ConnectResult& result) { return latencyText(result.seconds); }

std::vector<page::DiagnosticResult> runDiagnostic(const state::Config& cfg) {
  std::vector<CheckedLine> lines;
  auto add = [&](page::DiagnosticResult line, Check check, Trouble trouble = Trouble::none, std::string node = {}) {
    lines.push_back({std::move(line), check, trouble, std::move(node)});
  };
  add(npcProgramLine(), Check::program);
  page::DiagnosticResult dns = nameResolutionLine();
  const Trouble dnsTrouble = dns.OK ? Trouble::none : Trouble::nameResolution;
  add(std::move(dns), Check::nameResolution, dnsTrouble);

  base::Result<service::ServerList> servers = service::fetchSmartDnsServerList(cfg);
  if (!servers) {
    // A refused account says so in its own words; only an unreachable
    // service needs a next step.
    const bool unreachable = base::hasKind(servers.error(), base::ErrorKind::apiConnection);
    add({"节点 API", false, servers.error().text(), "", unreachable ? kHintServiceUnreachable : ""}, Check::nodeList,
        unreachable ? Trouble::unreachable : Trouble::other);
  } else {
    add({"节点 API", true, countText("获取到 %d 个节点", servers->nodes.size()), "", ""}, Check::nodeList);
    // The public addresses are asked while the nodes' ports are tried: the
    // two wait on different ends, and the run waits for the slower one.
    const std::vector<AccessAddress> access = accessAddresses(servers->response, cfg.ClientID);
    std::vector<ReachResult> reached;
    std::thread outside;
    if (!access.empty()) {
      curl::ensureCurlInitialized();  // curl's global set-up is not for two threads at once
      try {
        outside = std::thread([&] { reached = checkPublicAccess(access); });
      } catch (const std::system_error&) {
        reached = checkPublicAccess(access);  // no thread to be had: one after the other
      }
    }
    std::vector<ConnectResult> checks = checkServersConnected(servers->nodes);
    if (outside.joinable()) outside.join();
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const ConnectResult& c = checks[i];
      add({servers->nodes[i], c.status.has_value(), c.status ? "端口可连接" : c.status.error().text(), nodeLatency(c),
           troubleHint(c.trouble)},
          Check::node, c.trouble, servers->nodes[i]);
    }
    // An address may hold the key or the password anywhere, also where the
    // copied text's masking would no longer see a whole token ("…/key：").
    const std::vector<std::string> secrets = access.empty() ? std::vector<std::string>{} : tunnel::storedSecrets(cfg);
    for (std::size_t i = 0; i < reached.size(); ++i) {
      page::DiagnosticResult line = publicAccessLine(access[i], reached[i]);
      for (std::string* field : {&line.Name, &line.Message}) *field = tunnel::maskSecrets(*field, secrets);
      add(std::move(line), Check::publicAccess,
          reached[i].reach == Reach::nameNotFound ? Trouble::nameResolution : Trouble::other);
    }
  }

  bool running = tunnel::isNpcRunning();
  add({"NPC 进程", running, countText("运行节点数: %d", tunnel::getRunningServers().size()), "",
       running ? "" : kHintNotRunning},
      Check::process);

  // A client that runs is not yet a working session. Named as the page's
  // status rows name them; read from the clients' own output and sockets
  // here, without a packet.
  std::vector<std::string> known;
  if (!base::trim(cfg.Server).empty()) known.push_back(cfg.Server);
  for (const tunnel::NodeLink& link : tunnel::recordedNodeLinks(known)) lines.push_back(checkSession(link));
  return weighHints(std::move(lines));
}

std::vector<page::DiagnosticResult> weighHints(std::vector<CheckedLine> lines) {
  auto passed = [&](Check check) {
    return std::ranges::any_of(lines, [&](const CheckedLine& l) { return l.check == check && l.line.OK; });
  };
  auto failed = [&](Check check) {
    return std::ranges::any_of(lines, [&](const CheckedLine& l) { return l.check == check && !l.line.OK; });
  };
  // Another node answered: its port took the connection, or its session
  // works.
  auto otherNodeAnswered = [&](const std::string& node) {
    return std::ranges::any_of(lines, [&](const CheckedLine& l) {
      return (l.check == Check::node || l.check == Check::session) && l.line.OK && l.node != node;
    });
  };
  const bool anyNode = std::ranges::any_of(lines, [](const CheckedLine& l) { return l.check == Check::node; });
  const bool everyNodeTimedOut = anyNode && std::ranges::all_of(lines, [](const CheckedLine& l) {
                                   return l.check != Check::node || l.trouble == Trouble::timedOut;
                                 });
  const bool outboundBlocked = everyNodeTimedOut && passed(Check::nameResolution) && passed(Check::nodeList);
  const bool lookupsFail = failed(Check::nameResolution);
  // Only the hints that put the fault on the owner's network or name
  // resolution are weighed; a refused port, a refused account or a client's
  // own failure keep theirs.
  std::vector<std::string> hints;
  hints.reserve(lines.size());
  for (const CheckedLine& l : lines) {
    std::string hint = l.line.Hint;
    if (!l.line.OK && (l.check == Check::node || l.check == Check::session) && l.trouble == Trouble::timedOut) {
      if (outboundBlocked) {
        hint = kHintOutboundBlocked;
      } else if (otherNodeAnswered(l.node)) {
        hint = kHintTimedOutNode;
      }
    }
    if (!l.line.OK && l.check == Check::nodeList && l.trouble == Trouble::unreachable && lookupsFail) {
      hint = kHintServiceDNS;
    }
    if (!l.line.OK && l.check == Check::publicAccess && l.trouble == Trouble::nameResolution && lookupsFail) {
      hint = kHintDNS;
    }
    hints.push_back(std::move(hint));
  }
  std::vector<page::DiagnosticResult> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back(std::move(lines[i].line));
    out.back().Hint = std::move(hints[i]);
  }
  return out;
}

std::string verdict(std::span<const page::DiagnosticResult> lines) {
  if (lines.empty()) return {};
  std::vector<const std::string*> names;
  for (const page::DiagnosticResult& l : lines) {
    if (!l.OK) names.push_back(&l.Name);
  }
  if (names.empty()) return "全部正常";
  std::string out = countText("发现 %d 项异常：", names.size());
  for (std::size_t i = 0; i < names.size() && i < kVerdictNames; ++i) {
    if (i > 0) out += "、";
    out += *names[i];
  }
  if (names.size() > kVerdictNames) out += " 等";
  return out;
}

std::string resultText(std::span<const page::DiagnosticResult> lines, const std::vector<std::string>& secrets) {
  if (lines.empty()) return {};
  // Masked line by line: a secret is a token of one line.
  auto put = [&](std::string& out, const std::string& line) { out += tunnel::maskSecrets(line, secrets) + "\n"; };
  std::string out;
  put(out, "【网络自检】" + verdict(lines));
  for (const page::DiagnosticResult& l : lines) {
    std::string line = std::string(l.OK ? "正常" : "异常") + "  " + l.Name + "：" + l.Message;
    if (!l.Latency.empty()) line += l.OK ? " " + l.Latency : "（尝试用时 " + l.Latency + "）";
    put(out, line);
    if (!l.OK && !l.Hint.empty()) put(out, "      提示：" + l.Hint);
  }
  return out;
}

page::DiagnosticResult sessionLine(const tunnel::NodeLink& link) { return checkSession(link).line; }

CheckedLine checkSession(const tunnel::NodeLink& link) {
  using tunnel::Cause;
  CheckedLine checked{{"会话 " + link.node, false, "", "", ""}, Check::session, Trouble::other, link.node};
  page::DiagnosticResult& line = checked.line;
  auto fail = [&](std::string message, const char* hint, Trouble trouble = Trouble::other) {
    line.Message = std::move(message);
    line.Hint = hint;
    checked.trouble = trouble;
    return checked;
  };
  if (link.state == tunnel::LinkState::up) {
    line.OK = true;
    line.Message = "会话正常";
    checked.trouble = Trouble::none;
    return checked;
  }
  // Refused for good: the client retries in vain until it gets a new key.
  if (link.cause == Cause::keyRefused) return fail("连接密钥被拒绝", kHintKeyRefused);
  const bool running = link.state != tunnel::LinkState::down;
  // A failure the client named says more than the silence of a connection
  // it still holds; a time-out is what that silence is too.
  if (running && link.silentSeconds >= kSilentSeconds && (link.cause == Cause::none || link.cause == Cause::timedOut)) {
    return fail(tunnel::silenceReason(link.silentSeconds), kHintSilent);
  }
  if (!running) return fail("客户端未运行", kHintNotRunning);
  const std::string sentence(tunnel::causeSentence(link.cause));
  switch (link.cause) {
    case Cause::none: return fail("正在连接节点", kHintConnecting);
    case Cause::connectionRefused: return fail(sentence, kHintRefused, Trouble::refused);
    case Cause::timedOut: return fail(sentence, kHintTimedOut, Trouble::timedOut);
    case Cause::nameNotFound: return fail(sentence, kHintDNS, Trouble::nameResolution);
    case Cause::unreachable: return fail(sentence, kHintUnreachable, Trouble::unreachable);
    case Cause::versionMismatch: return fail(sentence, kHintVersion);
    case Cause::closedByServer: return fail(sentence, kHintClosed);
    case Cause::keyRefused:
    case Cause::other: break;
  }
  return fail(sentence.empty() ? "会话未建立" : sentence, kHintClientOutput);
}

namespace {

constexpr std::int64_t kRepeatSeconds = 10;

// Tests that run the check again and again switch the reuse off.
std::int64_t repeatSeconds() {
  const char* v = std::getenv("QUORVELAN_SELF_CHECK_REPEAT_SECONDS");
  if (v == nullptr || *v == '\0') return kRepeatSeconds;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end != v && *end == '\0' && n >= 0 && n <= kRepeatSeconds ? n : kRepeatSeconds;
}
constexpr std::size_t kMaxKeptBytes = 256 * 1024;

std::string keptPath() { return base::joinPath({runtime::paths().varDir, "diagnostic_last"}); }

// What the last run must have seen to stand for a new one: the account, its
// sub-client and node, and each client's session as the page sees it. A
// node that dropped, or a client that started, since then is news.
std::string situation(const state::Config& cfg) {
  std::string out = cfg.Username + "\n" + cfg.ClientID + "\n" + cfg.Server + "\n";
  std::vector<std::string> known;
  if (!base::trim(cfg.Server).empty()) known.push_back(cfg.Server);
  for (const tunnel::NodeLink& link : tunnel::recordedNodeLinks(known)) {
    out += link.node + " " + std::to_string(static_cast<int>(link.state)) + " " +
           std::to_string(static_cast<int>(link.cause)) + " " + std::to_string(link.pid) + "\n";
  }
  return out;
}

// The last run's lines when it ended less than kRepeatSeconds ago in the
// same situation, by this machine's clock; nothing otherwise.
std::optional<std::vector<page::DiagnosticResult>> recentRun(const std::string& seen, std::int64_t now) {
  base::Result<std::string> text = base::readRegularFileLimited(keptPath(), kMaxKeptBytes);
  if (!text) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("seen") || doc["seen"] != seen || !doc.contains("at") ||
      !doc["at"].is_number_integer() || !doc.contains("lines") || !doc["lines"].is_array()) {
    return std::nullopt;
  }
  const std::int64_t at = doc["at"].get<std::int64_t>();
  if (now < at || now - at >= repeatSeconds()) return std::nullopt;
  std::vector<page::DiagnosticResult> lines;
  for (const nlohmann::json& l : doc["lines"]) {
    if (!l.is_object()) return std::nullopt;
    page::DiagnosticResult r;
    r.Name = l.value("name", std::string());
    r.OK = l.value("ok", false);
    r.Message = l.value("message", std::string());
    r.Latency = l.value("latency", std::string());
    r.Hint = l.value("hint", std::string());
    lines.push_back(std::move(r));
  }
  return lines;
}

void keepRun(const std::string& seen, std::int64_t at, const std::vector<page::DiagnosticResult>& lines) {
  nlohmann::json list = nlohmann::json::array();
  for (const page::DiagnosticResult& r : lines) {
    list.push_back({{"name", r.Name}, {"ok", r.OK}, {"message", r.Message}, {"latency", r.Latency}, {"hint", r.Hint}});
  }
  const nlohmann::json doc = {{"seen", seen}, {"at", at}, {"lines", std::move(list)}};
  if (!base::makeDirs(runtime::paths().varDir, 0750)) return;
  (void)base::writeFile(keptPath(), doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace

std::vector<page::DiagnosticResult> diagnoseOrRepeat(const state::Config& cfg, std::int64_t now) {
  // A self-check logs in to the service and connects to every node: a
  // repeat within seconds (a double click, a reloading tab, a link on
  // another site) shows the last run instead.
  const std::string seen = situation(cfg);
  if (std::optional<std::vector<page::DiagnosticResult>> recent = recentRun(seen, now)) return std::move(*recent);
  std::vector<page::DiagnosticResult> lines = runDiagnostic(cfg);
  keepRun(seen, now, lines);
  return lines;
}

void actionDiagnose(const page::Form&, const state::Config& cfg, page::PageData& page) {
  page.Diagnostics = diagnoseOrRepeat(cfg, base::nowUnix());
  page.DiagnosticVerdict = verdict(page.Diagnostics);
  page.DiagnosticText = resultText(page.Diagnostics, tunnel::storedSecrets(cfg));
}

base::Status forgetLastRun() { return base::removeFile(keptPath()); }

}  // namespace diagnostic
