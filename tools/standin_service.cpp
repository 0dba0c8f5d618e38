// A stand-in for the tunnel service's HTTP API, for the demo and the browser
// and process tests: plain HTTP on 127.0.0.1 only, the demo account and a
// second one for tests that switch accounts.
//
//   standin_service [--port N] [--node-ports A,B | --node-addrs H:P,H:P] [--key K]
//                   [--log FILE] [--echo-port N [--echo-answer TEXT]]
//                   [--remark TEXT] [--ad HTML]
//
// --port N        listen on 127.0.0.1:N (0, the default: an ephemeral port).
//                 The chosen port is the first line on standard output; the
//                 second line is "nodes " and the demo node addresses, the
//                 third "nodes2 " and the second account's node address.
// --node-ports    the demo nodes' ports (default 0,0: ephemeral). The stand-in
//                 also accepts TCP connections there and holds them, as a
//                 tunnel node holds its clients (and a port check against
//                 the nodes succeeds), and speaks the fake client's
//                 handshake (tools/fake_npc.cpp): a first line "QVNPC/1
//                 control <key>" or "QVNPC/1 mux <key>" is answered "OK" for
//                 the key the login hands out (--key, POST /control/key), and
//                 "REFUSED" for any other; the refused connection is held and
//                 never read again, as the real server holds it. A mux
//                 connection gets back every byte it sends (the client's
//                 pings); a connection that starts otherwise is only held.
// --node-addrs    the nodes as addresses served by someone else (a real
//                 tunnel server a test started): IPv4 literals on
//                 127.0.0.0/8 with a port. The stand-in names them in the
//                 account and listens on none of them; --node-ports is then
//                 ignored.
// --key K         the connection key the account hands out (default
//                 "demo-vkey-0001"): the key such a server accepts.
// --node2-port N  the second account's one node (default 0: ephemeral),
//                 held and spoken to as a demo node is, accepting that
//                 account's own key "demo2-vkey-0002" only; always one of
//                 the stand-in's own, --node-addrs or not.
// --log FILE      append one line per request: method, path, and the query
//                 (GET) or body (POST), tab-separated.
// --echo-port N   also be a public-address echo service on 127.0.0.1:N:
//                 GET / answers the caller's address as plain text, or TEXT
//                 when --echo-answer is given.
// --remark TEXT   the remark of the first sub-client (default "家庭 NAS").
// --ad HTML       the announcement (default a paragraph with one link).
//                 These two let the browser tests put markup where the page
//                 must show text, or must drop scripts.
//
// Answers:
//   GET  /api/smartdnsclientservers  user "demo" with password "demo123" gets
//        the account (two nodes, two sub-clients, the --key key); user
//        "demo2" with password "demo456" a second account with nothing in
//        common with it (its one node, sub-client 201 "另一账号" with its own
//        public addresses, key "demo2-vkey-0002", no announcement);
//        a wrong password gets status 0 "密码错误", another user status 0
//        "用户不存在" (both with HTTP 200).
//   POST /client/network/report, GET /api/clientnetwork: {"status":1,"msg":"ok"}.
//   POST /control/ad: the body replaces the announcement of later answers
//        (a test that needs the page's own address in it learns that only
//        after the stand-in started).
//   POST /control/is-connect: the body, a JSON value, becomes the IsConnect
//        of the sub-client that later answers find selected (the request's
//        client_id, else the first, 101); an empty body leaves the member
//        out. The others keep theirs (101: 1, 102: 0).
//   POST /control/key: the body (letters, digits, '.', '_', '-') becomes the
//        key of later answers, as when the service changes an account's key
//        (a test restarts its real server with the new one).
//   POST /control/access: the body's first line becomes the first
//        sub-client's HostHost, its second line (if any) its Https, either
//        of them empty for none, in later answers; a test points them at
//        pages of its own.
//   POST /control/nodes/<i>/down: node i (0-based, in --node-ports order)
//        drops its connections and refuses new ones; POST .../silent: it
//        drops them and answers no new one at all, so that a connection
//        attempt runs into its time limit; POST .../freeze: it keeps every
//        connection open and lets the kernel accept new ones, but reads and
//        answers nothing, as a stopped server; POST .../refuse-key: it
//        answers every key "REFUSED"; POST .../up: it listens again on the
//        same port, answers again and accepts the key. For tests and the
//        demo, never the service. The second account's node is not among
//        them, and /control/key changes the demo account's key only.
// SIGTERM or SIGINT ends it with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr char kJSON[] = "application/json; charset=utf-8";
constexpr char kDemoUser[] = "demo";
constexpr char kDemoPassword[] = "demo123";
constexpr char kDemoKey[] = "demo-vkey-0001";
constexpr char kSecondUser[] = "demo2";
constexpr char kSecondPassword[] = "demo456";
constexpr char kSecondKey[] = "demo2-vkey-0002";

struct Options {
  int port = 0;
  std::vector<int> nodePorts = {0, 0};
  std::vector<std::string> nodeAddrs;  // given: nodes served elsewhere, no listener here
  std::string key = kDemoKey;
  int node2Port = 0;
  std::string logFile;
  int echoPort = -1;  // -1: no echo service
  std::string echoAnswer;
  std::string remark = "家庭 NAS";
  // The first sub-client's public addresses (POST /control/access).
  std::string hostHost = "http://demo101.localhost:8080";
  std::string https = "https://demo101.localhost:8443";
  std::string ad = R"(<p>欢迎使用演示服务，<a href="http://localhost/notice">查看最新公告</a>。</p>)";
  // Set by POST /control/is-connect: the selected sub-client's IsConnect as
  // JSON text, empty for none at all.
  bool isConnectSet = false;
  std::string isConnect;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "standin_service: %s\nusage: standin_service [--port N] [--node-ports A,B | --node-addrs H:P,H:P]"
               " [--key K] [--node2-port N] [--log FILE] [--echo-port N [--echo-answer TEXT]] [--remark TEXT] [--ad HTML]\n",
               why);
  std::exit(2);
}

bool parsePort(std::string_view text, int& port) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && ptr == end && port >= 0 && port <= 65535;
}

// A key fits in the account's JSON and on a client's command line as it is.
bool plainKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// "127.a.b.c:port": the only nodes a test may name, loopback literals.
bool loopbackAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0;
  in_addr ip{};
  const std::string host(text.substr(0, colon));
  return parsePort(text.substr(colon + 1), port) && port > 0 && ::inet_pton(AF_INET, host.c_str(), &ip) == 1 &&
         (ntohl(ip.s_addr) >> 24) == 127;
}

Options parseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    std::string_view value = argv[++i];
    if (arg == "--port") {
      if (!parsePort(value, opt.port)) usage("bad --port");
    } else if (arg == "--node-ports") {
      opt.nodePorts.clear();
      while (true) {
        std::size_t comma = value.find(',');
        int port = 0;
        if (!parsePort(value.substr(0, comma), port)) usage("bad --node-ports");
        opt.nodePorts.push_back(port);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (arg == "--node-addrs") {
      opt.nodeAddrs.clear();
      while (true) {
        std::size_t comma = value.find(',');
        if (!loopbackAddress(value.substr(0, comma))) usage("bad --node-addrs (127.x.y.z:port, comma-separated)");
        opt.nodeAddrs.emplace_back(value.substr(0, comma));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (arg == "--key") {
      if (!plainKey(value)) usage("bad --key (letters, digits, '.', '_', '-')");
      opt.key = std::string(value);
    } else if (arg == "--node2-port") {
      if (!parsePort(value, opt.node2Port)) usage("bad --node2-port");
    } else if (arg == "--log") {
      opt.logFile = std::string(value);
    } else if (arg == "--echo-port") {
      if (!parsePort(value, opt.echoPort)) usage("bad --echo-port");
    } else if (arg == "--echo-answer") {
      opt.echoAnswer = std::string(value);
    } else if (arg == "--remark") {
      opt.remark = std::string(value);
    } else if (arg == "--ad") {
      opt.ad = std::string(value);
    } else {
      usage("unknown option");
    }
  }
  // Nodes served elsewhere: nothing of ours may answer on their ports.
  if (!opt.nodeAddrs.empty()) opt.nodePorts.clear();
  return opt;
}

// A loopback TCP listener on the given port (0: an ephemeral one, written
// back), or -1.
int listenLoopback(int& port, int backlog = 64) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The port bound but not listening: connections are refused, and no other
// program's listener can take the port meanwhile (tests run side by side,
// and a port only closed is the next listener's to have). SO_REUSEADDR, as
// on the listeners, lets the node listen on it again beside it; -1 when it
// cannot be bound.
int reservePort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class NodeMode { up, down, silent, frozen };

// A listener on the port that never accepts, its one-place queue filled by
// a connection of its own: the kernel then drops every further handshake,
// as a filtered port would. Both sockets, or {-1, -1}.
struct SilentPort {
  int listener = -1;
  int filler = -1;
};
SilentPort silencePort(int port) {
  SilentPort s;
  s.listener = listenLoopback(port, 0);
  if (s.listener < 0) return {};
  s.filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.filler >= 0) (void)::connect(s.filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return s;
}

// One connection a node holds, and what it has learnt of it. A connection
// starts fresh; its first line decides: "QVNPC/1 control <key>" or
// "QVNPC/1 mux <key>" is answered "OK\n" for the accepted key and
// "REFUSED\n" otherwise (the refused one is held, never read again, as the
// real server holds it); anything else makes it a plain one, held and
// ignored. A mux connection gets back every byte it sends: the client's
// pings.
struct Held {
  enum class Role { fresh, plain, control, mux, refused };
  int fd = -1;
  Role role = Role::fresh;
  std::string in;   // the first line, while fresh
  std::string out;  // not yet sent
};

// A demo node: accepts TCP connections and holds them, as a tunnel node holds
// its clients, until the peer hangs up or the node is taken down, and speaks
// the fake client's handshake and pings (tools/fake_npc.cpp). Down, it closes
// them all and stops listening, so clients are refused until it is brought up
// again on the same port; silent, it closes them and lets new attempts hang;
// frozen, it keeps them all and keeps listening but reads, accepts and
// answers nothing, as a stopped server whose kernel still completes
// handshakes; refusing, it answers every key "REFUSED". Up undoes all of
// that. One thread owns the sockets, none of them blocking; control() hands
// it the wanted state through a pipe and waits until it is applied.
class NodePort {
 public:
  explicit NodePort(std::string key) : key_(key), wantedKey_(std::move(key)) {}

  // false when the port cannot be listened on.
  bool start(int& port) {
    listener_ = listenLoopback(port);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return false;
    port_ = port;
    std::thread([this] { run(); }).detach();
    return true;
  }

  // The key the node accepts from now on: the service hands out another.
  void acceptKey(std::string key) {
    std::unique_lock lock(mu_);
    wantedKey_ = std::move(key);
    const unsigned long asked = ++requested_;
    char byte = 1;
    if (::write(wake_[1], &byte, 1) != 1) return;
    applied_cv_.wait(lock, [&] { return applied_ >= asked; });
  }

  // "up", "down", "silent", "freeze" or "refuse-key"; false when the port
  // could not be listened on again.
  bool control(std::string_view word) {
    std::unique_lock lock(mu_);
    if (word == "refuse-key") {
      refuseKey_ = true;
    } else {
      wanted_ = word == "up" ? NodeMode::up : word == "down" ? NodeMode::down
                : word == "silent" ? NodeMode::silent : NodeMode::frozen;
      if (wanted_ == NodeMode::up) refuseKey_ = false;
    }
    const unsigned long asked = ++requested_;
    char byte = 1;
    if (::write(wake_[1], &byte, 1) != 1) return false;
    applied_cv_.wait(lock, [&] { return applied_ >= asked; });
    switch (wanted_) {
      case NodeMode::up:
      case NodeMode::frozen: return listener_ >= 0;
      case NodeMode::down: return listener_ < 0 && silent_.listener < 0;
      case NodeMode::silent: return silent_.listener >= 0;
    }
    return false;
  }

 private:
  static constexpr std::size_t kOutCap = 64 * 1024;  // a peer that sends and never reads is read no more

  // Under mu_, on the node's thread.
  void apply(std::vector<Held>& held) {
    if (wanted_ == NodeMode::down || wanted_ == NodeMode::silent) {
      for (Held& h : held) ::close(h.fd);
      held.clear();
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
    }
    if (wanted_ != NodeMode::silent && silent_.listener >= 0) {
      ::close(silent_.filler);
      ::close(silent_.listener);
      silent_ = {};
    }
    // Down, the port stays bound, from right after its listener closed (a
    // listening socket cannot share it) until another one listens on it.
    if (wanted_ == NodeMode::down && reserved_ < 0) reserved_ = reservePort(port_);
    if (wanted_ == NodeMode::silent && silent_.listener < 0) silent_ = silencePort(port_);
    if ((wanted_ == NodeMode::up || wanted_ == NodeMode::frozen) && listener_ < 0) {
      int port = port_;
      listener_ = listenLoopback(port);
    }
    if (wanted_ != NodeMode::down && reserved_ >= 0) {
      ::close(reserved_);
      reserved_ = -1;
    }
    frozen_ = wanted_ == NodeMode::frozen;
    refusing_ = refuseKey_;
    key_ = wantedKey_;
  }

  void take(Held& h, std::string_view data) {
    switch (h.role) {
      case Held::Role::mux: h.out.append(data); return;
      case Held::Role::plain:
      case Held::Role::control:
      case Held::Role::refused: return;
      case Held::Role::fresh: break;
    }
    h.in.append(data);
    constexpr std::string_view kHello = "QVNPC/1 ";
    const std::size_t nl = h.in.find('\n');
    const std::string_view soFar(h.in.data(), std::min(h.in.size(), kHello.size()));
    if (!kHello.starts_with(soFar) || (nl == std::string::npos && h.in.size() > 512)) {
      h.role = Held::Role::plain;
      h.in.clear();
      return;
    }
    if (nl == std::string::npos) return;
    std::string_view line(h.in.data(), nl);
    line.remove_prefix(kHello.size());
    const std::size_t space = line.find(' ');
    const std::string_view role = line.substr(0, space);
    const std::string_view key = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (role != "control" && role != "mux") {
      h.role = Held::Role::plain;
    } else if (refusing_ || key != key_) {
      h.role = Held::Role::refused;
      h.out = "REFUSED\n";
    } else {
      h.role = role == "mux" ? Held::Role::mux : Held::Role::control;
      h.out = "OK\n";
      if (h.role == Held::Role::mux) h.out.append(h.in, nl + 1);
    }
    h.in.clear();
  }

  void run() {
    std::vector<Held> held;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      const int listener = frozen_ ? -1 : listener_;
      if (listener >= 0) fds.push_back({listener, POLLIN, 0});
      const std::size_t first = fds.size();
      if (!frozen_) {
        for (const Held& h : held) {
          short events = h.out.size() < kOutCap ? POLLIN : 0;
          if (!h.out.empty()) events |= POLLOUT;
          fds.push_back({h.fd, events, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char buf[64];
        (void)::read(wake_[0], buf, sizeof buf);
        std::lock_guard lock(mu_);
        apply(held);
        applied_ = requested_;
        applied_cv_.notify_all();
        continue;
      }
      std::vector<Held> keep;
      for (std::size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        const short revents = first + i < fds.size() ? fds[first + i].revents : 0;
        bool open = true;
        if (revents & POLLIN) {
          char buf[4096];
          const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            take(h, std::string_view(buf, static_cast<std::size_t>(n)));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            open = false;
          }
        } else if (revents & (POLLHUP | POLLERR)) {
          open = false;
        }
        if (open && !h.out.empty() && (revents & POLLOUT)) {
          const ssize_t n = ::send(h.fd, h.out.data(), h.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) h.out.erase(0, static_cast<std::size_t>(n));
          if (n < 0 && errno != EAGAIN && errno != EINTR) open = false;
        }
        if (open) {
          keep.push_back(std::move(h));
        } else {
          ::close(h.fd);
        }
      }
      if (listener >= 0 && fds[1].revents != 0) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) {
          Held fresh;
          fresh.fd = conn;
          keep.push_back(std::move(fresh));
        }
      }
      held.swap(keep);
    }
  }

  std::string key_;  // the node's thread's copy of wantedKey_
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable applied_cv_;
  NodeMode wanted_ = NodeMode::up;  // under mu_
  bool refuseKey_ = false;          // the same
  std::string wantedKey_;           // the same
  unsigned long requested_ = 0;
  unsigned long applied_ = 0;
  int listener_ = -1;  // written by the node's thread only, under mu_
  SilentPort silent_;  // the same
  int reserved_ = -1;  // the same: the port held while down
  bool frozen_ = false;    // the node's thread's own copies of the state
  bool refusing_ = false;
};

// One line per request, so that tests can count calls by path.
class RequestLog {
 public:
  explicit RequestLog(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "ae");
    if (!path.empty() && file_ == nullptr) {
      std::fprintf(stderr, "standin_service: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(1);
    }
  }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void add(const httplib::Request& req) {
    if (file_ == nullptr) return;
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    std::string line = req.method + "\t" + std::string(target.substr(0, q)) + "\t";
    appendOneLine(line, req.method == "GET" ? (q == std::string_view::npos ? "" : target.substr(q + 1)) : req.body);
    line += "\n";
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), file_);
    std::fflush(file_);
  }

 private:
  // Line breaks and tabs in a body would split or shift the record.
  static void appendOneLine(std::string& out, std::string_view s) {
    for (char c : s) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
  }

  std::FILE* file_ = nullptr;
  std::mutex mu_;
};

std::string nodeAddress(int port) { return std::string(kHost) + ":" + std::to_string(port); }

// A JSON string literal: the remark and the announcement come from the
// command line; everything else in the documents is fixed text or numbers.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The account's nodes: the given addresses, or the demo nodes' ports.
std::vector<std::string> nodeAddresses(const Options& opt) {
  if (!opt.nodeAddrs.empty()) return opt.nodeAddrs;
  std::vector<std::string> out;
  for (int port : opt.nodePorts) out.push_back(nodeAddress(port));
  return out;
}

// A sub-client's "IsConnect" member with its leading comma: its own value,
// or the one a test set for the selected sub-client.
std::string isConnectMember(const Options& opt, std::string_view id, std::string_view selected, const char* own) {
  if (!opt.isConnectSet || id != selected) return std::string(R"(,"IsConnect":)") + own;
  return opt.isConnect.empty() ? std::string() : R"(,"IsConnect":)" + opt.isConnect;
}

// selected: the sub-client the request names (client_id), else the first,
// which a login without one picks.
std::string accountAnswer(const Options& opt, std::string_view selected = "101") {
  const std::vector<std::string> addresses = nodeAddresses(opt);
  std::string servers;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    const std::string port = address.substr(address.rfind(':') + 1);
    std::string n = std::to_string(i + 1);
    std::string letter(1, static_cast<char>('A' + i % 26));
    if (!servers.empty()) servers += ",";
    servers += R"({"addr":")" + address + R"(","domain":"node-)" + n +
               R"(.localhost","line_id":)" + n + R"(,"link_port":)" + port +
               R"(,"pool_type":"demo","primary":)" + (i == 0 ? "true" : "false") + R"(,"remark":"演示节点 )" +
               letter + R"(","server_id":)" + n + R"(,"server_ip":"127.0.0.1"})";
  }
  return std::string(R"({"status":1,"msg":"ok",)") +
         R"("ad":)" + jsonString(opt.ad) + "," +
         R"("count":)" + std::to_string(addresses.size()) + R"(,"mode":"demo","refresh_interval":300,)" +
         R"("verify_key":)" + jsonString(opt.key) + R"(,"primary":")" + addresses.front() + R"(",)" +
         R"("servers":[)" + servers + "]," +
         R"("clients":[)"
         R"({"Id":101,"Remark":)" + jsonString(opt.remark) + R"(,"ExpireTime":"2027-12-31 23:59:59",)"
         R"("HostHost":)" + jsonString(opt.hostHost) + R"(,"Https":)" + jsonString(opt.https) +
         isConnectMember(opt, "101", selected, "1") + "}," +
         R"({"Id":102,"Remark":"办公室","ExpireTime":"2027-12-31 23:59:59",)"
         R"("HostHost":"http://demo102.localhost:8080","Https":"https://demo102.localhost:8443")" +
         isConnectMember(opt, "102", selected, "0") + "}]}";
}

// The second account: one node, one sub-client, a key and public
// addresses of its own, so that whatever of the first one a page shows
// after a switch stands out.
std::string secondAccountAnswer(int nodePort) {
  const std::string address = nodeAddress(nodePort);
  return std::string(R"({"status":1,"msg":"ok","ad":"","count":1,"mode":"demo","refresh_interval":300,)") +
         R"("verify_key":")" + kSecondKey + R"(","primary":")" + address + R"(",)" +
         R"("servers":[{"addr":")" + address + R"(","domain":"node2-1.localhost","line_id":1,"link_port":)" +
         std::to_string(nodePort) +
         R"(,"pool_type":"demo","primary":true,"remark":"另一节点","server_id":21,"server_ip":"127.0.0.1"}],)"
         R"("clients":[{"Id":201,"Remark":"另一账号","ExpireTime":"2028-06-30 23:59:59",)"
         R"("HostHost":"http://demo201.localhost:8080","Https":"https://demo201.localhost:8443","IsConnect":1}]})";
}

std::string refusal(std::string_view msg) { return R"({"status":0,"msg":")" + std::string(msg) + R"("})"; }

// The chosen port, or -1.
int bindLoopback(httplib::Server& server, int port) {
  if (port == 0) return server.bind_to_any_port(kHost);
  return server.bind_to_port(kHost, port) ? port : -1;
}

// A bound server's listening loop, and a stop that works at any moment:
// httplib's stop() does nothing before the loop has started.
struct Listener {
  httplib::Server& server;
  std::atomic<bool> ended = false;

  bool run() {
    bool clean = server.listen_after_bind();
    ended = true;
    return clean;
  }
  void stop() {
    while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);

  // The signals are taken by one thread with sigwait; every other thread,
  // including httplib's workers, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Never destroyed: their threads run until the process ends.
  std::vector<NodePort*> nodePorts;
  for (int& port : opt.nodePorts) {
    nodePorts.push_back(new NodePort(opt.key));
    if (!nodePorts.back()->start(port)) {
      std::fprintf(stderr, "standin_service: cannot listen on node port %d: %s\n", port, std::strerror(errno));
      return 1;
    }
  }

  // Never destroyed, as the demo nodes.
  NodePort* secondNode = new NodePort(kSecondKey);
  if (!secondNode->start(opt.node2Port)) {
    std::fprintf(stderr, "standin_service: cannot listen on node port %d: %s\n", opt.node2Port, std::strerror(errno));
    return 1;
  }
  const std::string secondAccount = secondAccountAnswer(opt.node2Port);

  RequestLog log(opt.logFile);
  std::mutex accountMutex;
  const std::string ok = R"({"status":1,"msg":"ok"})";

  httplib::Server server;
  // Post-routing runs with the body read and before the answer is written,
  // so a client that got its answer finds its request in the log.
  server.set_post_routing_handler([&log](const httplib::Request& req, httplib::Response&) { log.add(req); });
  server.Get("/api/smartdnsclientservers", [&opt, &accountMutex, &secondAccount](const httplib::Request& req,
                                                                                 httplib::Response& res) {
    std::string user = req.get_param_value("username");
    std::string password = req.get_param_value("password");
    if (user == kSecondUser) {
      res.set_content(password == kSecondPassword ? secondAccount : refusal("密码错误"), kJSON);
    } else if (user != kDemoUser) {
      res.set_content(refusal("用户不存在"), kJSON);
    } else if (password != kDemoPassword) {
      res.set_content(refusal("密码错误"), kJSON);
    } else {
      const std::string asked = req.get_param_value("client_id");
      std::lock_guard<std::mutex> hold(accountMutex);
      res.set_content(accountAnswer(opt, asked == "102" ? "102" : "101"), kJSON);
    }
  });
  server.Get("/api/clientnetwork",
             [&ok](const httplib::Request&, httplib::Response& res) { res.set_content(ok, kJSON); });
  server.Post("/client/network/report",
              [&ok](const httplib::Request&, httplib::Response& res) { res.set_content(ok, kJSON); });
  server.Post("/control/ad", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(accountMutex);
    opt.ad = req.body;
    res.set_content(ok, kJSON);
  });
  // The selected sub-client's connection flag, as a test wants the service
  // to write it: the body is the JSON value ("true", "0", "\"yes\"", "[1]"),
  // an empty body leaves the member out.
  server.Post("/control/is-connect", [&](const httplib::Request& req, httplib::Response& res) {
    const bool plain = req.body.size() <= 64 && std::all_of(req.body.begin(), req.body.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '\\';
    });
    if (!plain) {
      res.status = 400;
      res.set_content(refusal("bad value"), kJSON);
      return;
    }
    std::lock_guard<std::mutex> hold(accountMutex);
    opt.isConnectSet = true;
    opt.isConnect = req.body;
    res.set_content(ok, kJSON);
  });
  server.Post("/control/key", [&](const httplib::Request& req, httplib::Response& res) {
    if (!plainKey(req.body)) {
      res.status = 400;
      res.set_content(refusal("bad key"), kJSON);
      return;
    }
    std::lock_guard<std::mutex> hold(accountMutex);
    opt.key = req.body;
    for (NodePort* node : nodePorts) node->acceptKey(opt.key);
    res.set_content(ok, kJSON);
  });
  server.Post("/control/access", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t newline = req.body.find('\n');
    std::lock_guard<std::mutex> hold(accountMutex);
    opt.hostHost = req.body.substr(0, newline);
    opt.https = newline == std::string::npos ? std::string() : req.body.substr(newline + 1);
    res.set_content(ok, kJSON);
  });
  // The test control of the demo nodes: /control/nodes/<index>/down drops
  // the node's held connections and refuses new ones, .../silent drops them
  // and lets new ones hang, .../freeze holds them and answers nothing,
  // .../refuse-key refuses every key, .../up undoes all of these.
  server.Post(R"(/control/nodes/(\d+)/(up|down|silent|freeze|refuse-key))",
              [&nodePorts](const httplib::Request& req, httplib::Response& res) {
    std::size_t index = std::stoul(req.matches[1].str());
    if (index >= nodePorts.size()) {
      res.status = 404;
      res.set_content(refusal("no such node"), kJSON);
      return;
    }
    const bool applied = nodePorts[index]->control(req.matches[2].str());
    res.set_content(applied ? R"({"status":1,"msg":"ok"})" : refusal("node port unavailable"), kJSON);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content(refusal("not found"), kJSON);
  });

  int port = bindLoopback(server, opt.port);
  if (port <= 0) {
    std::fprintf(stderr, "standin_service: cannot listen on %s:%d\n", kHost, opt.port);
    return 1;
  }

  httplib::Server echo;
  if (opt.echoPort >= 0) {
    echo.Get("/", [&opt](const httplib::Request& req, httplib::Response& res) {
      res.set_content(opt.echoAnswer.empty() ? req.remote_addr : opt.echoAnswer, "text/plain");
    });
    if (bindLoopback(echo, opt.echoPort) <= 0) {
      std::fprintf(stderr, "standin_service: cannot listen on %s:%d\n", kHost, opt.echoPort);
      return 1;
    }
  }

  std::string nodes;
  for (const std::string& a : nodeAddresses(opt)) nodes += (nodes.empty() ? "" : ",") + a;
  std::printf("%d\nnodes %s\nnodes2 %s\n", port, nodes.c_str(), nodeAddress(opt.node2Port).c_str());
  std::fflush(stdout);

  Listener api{server};
  Listener echoListener{echo};
  std::thread echoThread;
  if (opt.echoPort >= 0) echoThread = std::thread([&echoListener] { echoListener.run(); });
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    api.stop();
    if (opt.echoPort >= 0) echoListener.stop();
  });
  bool clean = api.run();
  if (!clean) {
    // The listening loop failed by itself; wake the stopper so it can end.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  if (echoThread.joinable()) echoThread.join();
  return clean ? 0 : 1;
}
