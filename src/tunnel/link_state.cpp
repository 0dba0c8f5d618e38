#include "tunnel/link_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/host_port.h"
#include "base/text.h"
#include "network/addresses.h"
#include "runtime/bounded_file.h"
#include "runtime/client_logs.h"
#include "runtime/paths.h"
#include "tunnel/node_names.h"
#include "tunnel/process.h"

namespace tunnel {
namespace {

using Address16 = std::array<std::uint8_t, 16>;

// A node address reduced to what a socket row can be compared with.
struct NodeTarget {
  std::uint16_t port = 0;
  std::optional<Address16> address;  // only for an IP-literal host
};

// IPv4 as IPv4-mapped IPv6, so that a dual-stack socket's row in tcp6
// (::ffff:127.0.0.1) matches the node 127.0.0.1 as well as a row in tcp does.
Address16 as16(const network::IPAddr& ip) {
  Address16 out{};
  if (ip.len == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy_n(ip.b.begin(), 4, out.begin() + 12);
  } else {
    out = ip.b;
  }
  return out;
}

// host:port or [host]:port. A text without a usable port has no target, and
// its client can never count as linked.
std::optional<NodeTarget> nodeTarget(std::string_view node) {
  const auto split = base::splitHostPort(base::trim(node), {.brackets = base::Brackets::enclosing});
  if (!split) return std::nullopt;
  const std::optional<std::uint16_t> port = base::portNumber(*split->port);
  if (!port) return std::nullopt;
  NodeTarget target;
  target.port = *port;
  if (std::optional<network::IPAddr> ip = network::parseIP(split->host)) target.address = as16(*ip);
  return target;
}

// One ESTABLISHED row of /proc/net/tcp or tcp6, or of the kernel's
// diagnostics (which also tell its tcp_info).
using EstablishedRow = DiagSocket;

bool parseHex32(std::string_view text, std::uint32_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return text.size() == 8 && ec == std::errc() && ptr == text.data() + text.size();
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints
// each 32-bit word of the address as the number it is in memory, so copying
// the parsed word back into memory restores the network-order bytes on any
// byte order; the port is printed as a plain number.
bool parseEndpoint(std::string_view text, Address16& address, std::uint16_t& port) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  std::string_view portHex = text.substr(colon + 1);
  unsigned portValue = 0;
  auto [ptr, ec] = std::from_chars(portHex.data(), portHex.data() + portHex.size(), portValue, 16);
  if (portHex.size() != 4 || ec != std::errc() || ptr != portHex.data() + portHex.size()) return false;
  port = static_cast<std::uint16_t>(portValue);
  if (hex.size() == 8) {
    std::uint32_t word = 0;
    if (!parseHex32(hex, word)) return false;
    network::IPAddr ip;
    ip.len = 4;
    std::memcpy(ip.b.data(), &word, 4);
    address = as16(ip);
    return true;
  }
  if (hex.size() == 32) {
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      if (!parseHex32(hex.substr(i * 8, 8), word)) return false;
      std::memcpy(address.data() + i * 4, &word, 4);
    }
    return true;
  }
  return false;
}

// The next blank-separated field of a row.
std::string_view nextField(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find_first_of(" \t");
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

constexpr std::string_view kEstablished = "01";

// How much of a client's output is read for its last word: a failing
// client says something every 5 s, a working one nothing after its
// connect, so the word is near the end unless a flood buried it.
constexpr std::size_t kVerdictLines = 200;
constexpr std::size_t kVerdictBytes = 64 * 1024;
// The node list of the last start (written by the tunnel's connect).
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
std::string recordPath() { return base::joinPath({runtime::paths().varDir, "npc_nodes"}); }

// Rows: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...";
// the first line is a heading. Only ESTABLISHED rows whose inode belongs to
// one of our clients are kept, so a busy machine's table costs one pass.
void collectEstablished(const std::string& path, const std::vector<unsigned long>& wanted,
                        std::vector<EstablishedRow>& rows) {
  base::Result<std::string> text = base::readFile(path);
  if (!text) return;
  std::string_view rest = *text;
  bool heading = true;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (std::exchange(heading, false)) continue;
    std::string_view fields[10];
    for (std::string_view& f : fields) f = nextField(line);
    if (fields[3] != kEstablished) continue;
    EstablishedRow row;
    auto [ptr, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), row.inode);
    if (fields[9].empty() || ec != std::errc() || ptr != fields[9].data() + fields[9].size()) continue;
    if (!std::binary_search(wanted.begin(), wanted.end(), row.inode)) continue;
    if (!parseEndpoint(fields[2], row.remote, row.remotePort)) continue;
    rows.push_back(row);
  }
}

}  // namespace

DiagAnswer readDiagAnswer(std::string_view datagram, const std::vector<unsigned long>& wanted,
                          std::vector<DiagSocket>& out) {
  // The messages are read from an aligned copy: a caller's bytes (a test's
  // fixture) need not be.
  if (datagram.empty()) return DiagAnswer::more;
  std::vector<nlmsghdr> aligned(datagram.size() / sizeof(nlmsghdr) + 1);
  std::memcpy(static_cast<void*>(aligned.data()), datagram.data(), datagram.size());
  int left = static_cast<int>(datagram.size());
  // The kernel's NLMSG_OK compares its unsigned length with an int; clang
  // warns inside the macro whichever type `left` has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = aligned.data(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
    if (h->nlmsg_type == NLMSG_DONE) return DiagAnswer::done;
    if (h->nlmsg_type == NLMSG_ERROR) return DiagAnswer::failed;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->idiag_state != TCP_ESTABLISHED || (m->idiag_family != AF_INET && m->idiag_family != AF_INET6)) continue;
    if (!std::binary_search(wanted.begin(), wanted.end(), static_cast<unsigned long>(m->idiag_inode))) continue;
    DiagSocket row;
    row.inode = m->idiag_inode;
    row.remotePort = ntohs(m->id.idiag_dport);
    network::IPAddr ip;
    ip.len = m->idiag_family == AF_INET ? 4 : 16;
    std::memcpy(ip.b.data(), m->id.idiag_dst, ip.len);
    row.remote = as16(ip);
    int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
#pragma GCC diagnostic pop
      if (a->rta_type != INET_DIAG_INFO) continue;
      // An older kernel's tcp_info is shorter; the fields read here have
      // been there since the beginning.
      tcp_info info{};
      std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
      row.silentMs = info.tcpi_last_data_recv;
      row.rttUs = info.tcpi_rtt;
      row.rttVarUs = info.tcpi_rttvar;
    }
    out.push_back(row);
  }
  return DiagAnswer::more;
}

const DiagSocket* sessionSocket(const std::vector<DiagSocket>& rows, std::string_view node,
                                const std::vector<unsigned long>& inodes) {
  const std::optional<NodeTarget> target = nodeTarget(node);
  if (!target) return nullptr;
  const DiagSocket* best = nullptr;
  for (const DiagSocket& row : rows) {
    if (row.remotePort != target->port || (target->address && *target->address != row.remote) ||
        !std::binary_search(inodes.begin(), inodes.end(), row.inode)) {
      continue;
    }
    // Just after a connect both of the client's connections heard the node
    // in the same millisecond; the kernel numbers sockets as it makes them,
    // and the multiplexer is made after the first.
    const bool fresher = row.silentMs >= 0 && (best == nullptr || best->silentMs < 0 || row.silentMs < best->silentMs ||
                                               (row.silentMs == best->silentMs && row.inode > best->inode));
    if (best == nullptr || fresher) best = &row;
  }
  return best;
}

namespace {

// The same rows from the kernel's socket diagnostics (NETLINK_SOCK_DIAG),
// asking only for ESTABLISHED sockets of one family. Both ways make the
// kernel walk its whole connection hash, but this one formats no text for
// the sockets it skips: it costs about half of reading the two tables.
// false when the query cannot be made or fails, and the caller then reads
// the tables.
bool diagEstablished(int family, const std::vector<unsigned long>& wanted, std::vector<EstablishedRow>& rows) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << TCP_ESTABLISHED;
  // tcp_info with each socket: when it last received data, its round trip.
  query.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool done = false;
  bool ok = ::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof query);
  alignas(nlmsghdr) char buf[32768];
  while (ok && !done) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const DiagAnswer answer = readDiagAnswer(std::string_view(buf, static_cast<std::size_t>(n)), wanted, rows);
    done = answer == DiagAnswer::done;
    ok = answer != DiagAnswer::failed;
  }
  ::close(fd);
  return ok && done;
}

// Where the socket rows come from: the kernel's diagnostics (falling back to
// the text tables where they cannot be asked), or only the tables under the
// given root, which is how tests give a fixture.
enum class RowSource { kernel, tables };

// The socket inodes the process holds: its fd links that read "socket:[N]".
// A missing fd directory (the process has gone) gives nullopt; one that
// cannot be read shows no socket, so its client stays "connecting".
std::optional<std::vector<unsigned long>> socketInodes(const std::string& procRoot, pid_t pid) {
  std::string dir = procRoot + "/" + std::to_string(pid) + "/fd";
  std::vector<unsigned long> inodes;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    return inodes;
  }
  constexpr std::string_view kPrefix = "socket:[";
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    unsigned long inode = 0;
    auto [ptr, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (ec == std::errc() && ptr == link.data() + link.size()) inodes.push_back(inode);
  }
  ::closedir(d);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

struct Client {
  pid_t pid = 0;
  std::string node;
};

// What the kernel shows of one client's connections to its node.
struct SocketView {
  bool gone = false;    // its process has gone
  bool linked = false;  // an ESTABLISHED connection to the node
  // The freshest of those connections' silence and round trip; -1 when
  // none is linked or the tables could not say.
  std::int64_t silentMs = -1;
  std::int64_t rttUs = -1;
};

// The sockets of several running clients, reading the kernel's tables once.
std::vector<SocketView> socketViews(const std::string& procRoot, RowSource source, const std::vector<Client>& clients) {
  std::vector<std::optional<std::vector<unsigned long>>> inodes;
  std::vector<unsigned long> all;
  for (const Client& c : clients) {
    inodes.push_back(socketInodes(procRoot, c.pid));
    if (inodes.back()) all.insert(all.end(), inodes.back()->begin(), inodes.back()->end());
  }
  std::sort(all.begin(), all.end());

  std::vector<EstablishedRow> rows;
  std::vector<SocketView> views(clients.size());
  // true when every client still running is linked by the rows so far.
  auto judge = [&] {
    bool allLinked = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SocketView& v = views[i];
      v = SocketView{};
      if (!inodes[i]) {
        v.gone = true;
        continue;
      }
      if (const EstablishedRow* session = sessionSocket(rows, clients[i].node, *inodes[i])) {
        v.linked = true;
        v.silentMs = session->silentMs;
        v.rttUs = session->rttUs;
      }
      allLinked = allLinked && v.linked;
    }
    return allLinked;
  };
  if (all.empty()) {
    judge();
    return views;
  }
  // Each kernel query walks the whole connection hash; clients of IPv4
  // nodes are usually all found by the first, and the second is skipped.
  if (source == RowSource::kernel && diagEstablished(AF_INET, all, rows)) {
    if (judge()) return views;
    if (!diagEstablished(AF_INET6, all, rows)) {
      // The IPv4 rows keep their round trips; the table tells the rest (a
      // row the query gave already is preferred to its table twin).
      collectEstablished(procRoot + "/net/tcp6", all, rows);
    }
    judge();
    return views;
  }
  rows.clear();
  collectEstablished(procRoot + "/net/tcp", all, rows);
  collectEstablished(procRoot + "/net/tcp6", all, rows);
  judge();
  return views;
}

// The client's recent output. Its file is shared by the clients the node
// has had, and each begins with its version line, so the latest event
// never speaks for an earlier process.
std::vector<ClientLine> recentLines(std::string_view node) {
  std::vector<ClientLine> out;
  for (const std::string& raw : runtime::tailLines(runtime::clientLogFile(safeServerName(base::trim(node))), kVerdictLines,
                                                 kVerdictBytes)) {
    out.push_back(readClientLine(raw));
  }
  return out;
}

// The first -server= argument of a live client's command line.
std::string serverArgument(pid_t pid) {
  base::Result<std::string> cmdline = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return {};
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    std::string_view arg = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (arg.starts_with("-server=")) return std::string(base::trim(arg.substr(8)));
  }
  return {};
}

// "npc_<token>.pid" -> token.
std::string tokenOf(const std::string& pidFile) {
  std::string_view name = pidFile;
  name.remove_prefix(name.rfind('/') + 1);
  name.remove_prefix(4);
  name.remove_suffix(4);
  return std::string(name);
}

}  // namespace

LinkVerdict judgeSession(const SessionEvidence& e) {
  LinkVerdict v;
  if (!e.running) return v;
  v.state = LinkState::connecting;
  v.silentSeconds = e.silentMs < 0 ? -1 : static_cast<int>(e.silentMs / 1000);
  // A client that says its last attempt failed is not connected, whatever
  // sockets earlier attempts left open; the real client leaves them.
  if (e.lastEvent == LineEvent::failed) {
    v.cause = e.lastCause == Cause::none ? Cause::other : e.lastCause;
    return v;
  }
  if (e.lastEvent == LineEvent::started || !e.linked) return v;
  // A session that works receives its peer's keep-alives every few
  // seconds; one that has heard nothing for this long is frozen or cut
  // off, even though its connection still reads ESTABLISHED.
  if (e.silentMs >= 0 && e.silentMs > kSilentLimitMs) {
    v.cause = Cause::timedOut;
    return v;
  }
  v.state = LinkState::up;
  return v;
}

std::string_view linkStateName(LinkState state) {
  switch (state) {
    case LinkState::up: return "up";
    case LinkState::connecting: return "connecting";
    case LinkState::down: break;
  }
  return "down";
}

LinkState linkStateAt(const std::string& procRoot, pid_t pid, std::string_view node) {
  const SocketView v = socketViews(procRoot, RowSource::tables, {Client{pid, std::string(node)}}).front();
  return judgeSession({!v.gone, v.linked, v.silentMs, LineEvent::none, Cause::none}).state;
}

LinkState linkStateOf(pid_t pid, std::string_view node) {
  const SocketView v = socketViews("/proc", RowSource::kernel, {Client{pid, std::string(node)}}).front();
  return judgeSession({!v.gone, v.linked, v.silentMs, LineEvent::none, Cause::none}).state;
}

std::vector<std::string> recordedNodes() {
  std::vector<std::string> nodes;
  base::Result<std::string> text = base::readFileLimited(recordPath(), kMaxRecordBytes);
  if (!text) return nodes;
  std::string_view rest = *text;
  bool first = true;  // the account's name
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = base::trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!std::exchange(first, false) && !line.empty()) nodes.emplace_back(line);
  }
  return nodes;
}

std::vector<NodeLink> recordedNodeLinks(const std::vector<std::string>& knownNodes) {
  std::vector<NodeLink> links;
  std::vector<Client> running;
  std::vector<std::size_t> runningAt;
  // A client that has ended leaves only its pid file's token; the node it
  // served is named by the nodes last started, then by the caller's.
  std::vector<std::string> known = recordedNodes();
  known.insert(known.end(), knownNodes.begin(), knownNodes.end());
  std::optional<std::string> npc;
  for (const std::string& file : listPidFiles()) {
    NodeLink link;
    base::Result<pid_t> pid = readPidFile(file);
    if (pid && !npc) npc = resolvedNpcPath();
    if (pid && processRunningAs(*pid, "", *npc)) link.node = serverArgument(*pid);
    if (!link.node.empty()) {
      link.pid = *pid;
      running.push_back(Client{*pid, link.node});
      runningAt.push_back(links.size());
    } else {
      std::string token = tokenOf(file);
      auto named = std::find_if(known.begin(), known.end(),
                                [&](const std::string& n) { return safeServerName(base::trim(n)) == token; });
      link.node = named != known.end() ? std::string(base::trim(*named)) : token;
    }
    links.push_back(std::move(link));
  }
  const std::vector<SocketView> views = socketViews("/proc", RowSource::kernel, running);
  for (std::size_t i = 0; i < running.size(); ++i) {
    NodeLink& link = links[runningAt[i]];
    const std::vector<ClientLine> lines = recentLines(link.node);
    const ClientLine* word = latestEvent(lines);
    const SocketView& v = views[i];
    const LinkVerdict verdict = judgeSession({!v.gone, v.linked, v.silentMs, word ? word->event : LineEvent::none,
                                              word ? word->cause : Cause::none});
    link.state = verdict.state;
    link.cause = verdict.cause;
    link.silentSeconds = verdict.silentSeconds;
    // A round trip is shown for a working session only: a stale socket's
    // figure is from a session that has ended.
    if (verdict.state == LinkState::up) link.rttUs = v.rttUs;
  }
  return links;
}

void fillNodeLinks(page::PageData& page) {
  // The rows stand in the connection-status section, which a page without
  // a stored sub-client does not show; the socket query is then not paid.
  if (page.Config.ClientID.empty()) return;
  std::vector<std::string> known;
  if (!base::trim(page.Config.Server).empty()) known.push_back(page.Config.Server);
  const NodeNames names = recordedNodeNames();
  for (const NodeLink& link : recordedNodeLinks(known)) {
    page::NodeLinkInfo info{link.node, std::string(linkStateName(link.state)), {}, nodeNameOf(names, link.node)};
    info.RttMs = rttMillis(link.rttUs);
    info.Running = link.pid > 0;
    // A frozen node or a cut line leaves no line of the client's to quote
    // until its own time-out, a minute later; the silence is the reason.
    if (link.state != LinkState::up && link.cause == Cause::timedOut && link.silentSeconds >= 0) {
      info.Reason = silenceReason(link.silentSeconds);
    }
    page.NodeLinks.push_back(std::move(info));
  }
}

std::int64_t rttMillis(std::int64_t rttUs) { return rttUs < 0 ? -1 : (rttUs + 500) / 1000; }

std::string silenceReason(int seconds) {
  return std::string(causeSentence(Cause::timedOut)) + "：" + std::to_string(seconds) + " 秒未收到节点的任何数据";
}

}  // namespace tunnel
