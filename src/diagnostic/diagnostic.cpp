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
#include <string>

#include "account/login.h"
#include "diagnostic/executable.h"
#include "runtime/paths.h"
#include "tunnel/process.h"

namespace diagnostic {
namespace {

constexpr std::chrono::milliseconds kConnectLimit{4000};

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6address]:port", as node addresses are written.
base::Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](const char* why) { return base::fail("address " + std::string(address) + ": " + why); };
  HostPort hp;
  std::size_t colon;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    hp.host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    if (address.find(':') != colon) return bad("too many colons in address");
    hp.host = address.substr(0, colon);
  }
  hp.port = address.substr(colon + 1);
  if (hp.port.empty()) return bad("missing port in address");
  return hp;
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

// One non-blocking connect, waiting until the deadline at most. The socket
// is closed before returning: the check only asks whether the port answers.
base::Status connectOnce(const addrinfo& ai, Clock::time_point deadline) {
  auto connectError = [&](const std::string& why) {
    return base::fail("connect " + numericAddress(ai) + ": " + why);
  };
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return connectError(std::strerror(errno));
  int err = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    err = errno;
    while (err == EINPROGRESS || err == EINTR) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        return connectError("connection timed out, no answer within 4 s");
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0) {
        err = errno;
        if (err == EINTR) continue;
        break;
      }
      if (n == 0) continue;  // the deadline check above ends it
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  ::close(fd);
  if (err != 0) return connectError(std::strerror(err));
  return {};
}

base::Status connectAddress(std::string_view address, Clock::time_point deadline) {
  base::Result<HostPort> hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The system resolver cannot be interrupted without a thread of its own;
  // its own time limits bound this step, and the 4 s cover the attempts.
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) return base::fail("lookup " + hp->host + ": " + resolverError(rc));
  // Addresses are tried in the resolver's order within the one time limit;
  // the first failure is the one reported, as it concerns the preferred
  // address.
  base::Status first = base::fail("lookup " + hp->host + ": no address");
  bool failed = false;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    base::Status st = connectOnce(*ai, deadline);
    if (st) {
      first = {};
      break;
    }
    if (!failed) first = st;
    failed = true;
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return first;
}

frame::DiagnosticResult npcProgramLine() {
  bool ok = isExecutableFile(frame::paths().npcPath);
  return {"NPC 程序", ok, ok ? "文件存在且可执行" : "文件不存在或不可执行", ""};
}

frame::DiagnosticResult nameResolutionLine() {
  std::string host(frame::siteHost());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return {"DNS 解析", false, resolverError(rc), ""};
  ::freeaddrinfo(list);
  return {"DNS 解析", true, host + " 解析正常", ""};
}

std::string countText(const char* format, std::size_t n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(n));
  return buf;
}

}  // namespace

ConnectResult checkServerConnected(std::string_view address) {
  Clock::time_point start = Clock::now();
  base::Status st = connectAddress(address, start + kConnectLimit);
  std::chrono::duration<double> elapsed = Clock::now() - start;
  return {elapsed.count(), std::move(st)};
}

std::string latencyText(double seconds) {
  // printf rounds the exact binary value in the current rounding mode
  // (to nearest, ties to even), which is the rounding the page promises.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f ms", seconds * 1000);
  return buf;
}

std::vector<frame::DiagnosticResult> runDiagnostic(const state::Config& cfg) {
  std::vector<frame::DiagnosticResult> lines;
  lines.push_back(npcProgramLine());
  lines.push_back(nameResolutionLine());

  base::Result<account::ServerList> servers = account::fetchSmartDnsServerList(cfg);
  if (!servers) {
    lines.push_back({"节点 API", false, servers.error().text(), ""});
  } else {
    lines.push_back({"节点 API", true, countText("获取到 %d 个节点", servers->nodes.size()), ""});
    for (const std::string& node : servers->nodes) {
      ConnectResult c = checkServerConnected(node);
      lines.push_back({node, c.status.has_value(), c.status ? "端口可连接" : c.status.error().text(),
                       latencyText(c.seconds)});
    }
  }

  bool running = tunnel::isNpcRunning();
  lines.push_back({"NPC 进程", running, countText("运行节点数: %d", tunnel::getRunningServers().size()), ""});
  return lines;
}

void actionDiagnose(const frame::Form&, const state::Config& cfg, frame::PageData& page) {
  page.Diagnostics = runDiagnostic(cfg);
}

}  // namespace diagnostic
