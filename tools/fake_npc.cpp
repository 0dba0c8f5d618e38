// A stand-in for the tunnel client npc, for tests and the demo. It is a real
// executable (the tunnel layer recognises a client by /proc/<pid>/exe) and
// leaves its arguments as they are (the node is read back from
// /proc/<pid>/cmdline).
//
// It keeps the habits of the real client (0.26.10), so that what the tests
// and the demo see is what a NAS sees:
// - It never ends by itself for a failure. After each failed attempt or
//   ended session it waits a fixed QUORVELAN_FAKE_NPC_RETRY_MS (default
//   5000, the real five seconds) and tries again, in the same process.
//   SIGTERM ends it at once with status 0.
// - Connected, it holds two TCP connections to the node: a control one, idle
//   after the handshake, and a multiplexer one over which it sends a small
//   ping every QUORVELAN_FAKE_NPC_PING_MS (default 5000) and which the node
//   answers. Nothing from the node on it for QUORVELAN_FAKE_NPC_PING_TIMEOUT_MS
//   (default 60000) ends the session ("mux: ping time out" on standard error).
// - A refused key, and an answer that never comes, leave the attempt's
//   connection open (ESTABLISHED, never read again); a session that ends
//   leaves its connections open too (the node's hang-up both, in CLOSE-WAIT;
//   the ping time-out the multiplexer one): an open connection is no proof of
//   a working session. At most 256 are kept; the oldest goes first.
// - Its lines on standard output have the real shape,
//   "2024/03/05 07:08:09.123 ESC[1;34m[I]ESC[0m [client.go:72]  text": the
//   version banner, "Successful connection with server H:P", each failure as
//   "The connection server failed and will be reconnected in five seconds,
//   error <cause>" with the Go causes ("dial tcp H:P: connect: connection
//   refused", "Validation key <key> incorrect" with the key bare, "read tcp
//   L->R: i/o timeout", "EOF", ...), a read failure also as its own
//   [control.go:231] line before it, and a session's end as "accpet
//   error,the conn has closed" (sic), after a ping time-out "Accept server
//   data error ... end this service", then "Client closed! It will be
//   reconnected in five seconds". The multiplexer's lines go to standard
//   error without a level. The one line of its own, after the banner, says
//   that it is the fake and echoes its arguments (key included).
//
// It dials only a -server= host that is a loopback IP literal (127.0.0.0/8,
// ::1): tests name nodes such as 10.0.0.5:8024 or Edge-1:8024 that must never
// see a packet or a lookup; for those it only waits.
//
// The node decides whether the key is good, through a handshake that the
// stand-in service's nodes speak (tools/standin_service.cpp): on each new
// connection the client sends "QVNPC/1 control <key>\n" (the multiplexer one
// "QVNPC/1 mux <key>\n"); the node answers "OK\n" or "REFUSED\n"; over the
// multiplexer the client then sends "PING\n" and the node sends back what it
// gets. A plain test listener that only accepts and holds says nothing: an
// attempt that hears nothing within 1 s counts as accepted, so such a
// listener still holds a linked client (whose session then ends by the ping
// time-out, as against a real node that stopped answering). Once a node has
// answered the handshake, though, its silence means it hangs, as a stopped
// server does: after 10 s (the real client's read limit) the attempt fails
// with "read tcp L->R: i/o timeout". A node that closes before it answers
// fails the attempt with "EOF" or "read: connection reset by peer".
//
// Switches, in the environment:
// - QUORVELAN_FAKE_NPC_KEY_REFUSED=1: every attempt is refused, whatever the
//   node says (it presents no valid key to a stand-in node): it prints the
//   refusal line each time and leaves the connection open; with
//   QUORVELAN_FAKE_NPC_KEY_REFUSED_AFTER_MS=<ms> the first refusal only
//   comes that long after its connect, as from a slow node.
//   QUORVELAN_FAKE_NPC_CLOSE_REFUSED=1 closes each refused connection
//   instead, for a test that must pass while any open connection to the
//   node still counts as its link.
// - QUORVELAN_FAKE_NPC_EXIT_AT_ONCE=1, or a -server= value containing "fail":
//   exits at once with status 3, like a client that cannot start at all.
// - A -server= value containing "deaf": ignores SIGTERM, like a client stuck
//   in a system call or with a handler that never returns; only SIGKILL
//   ends it.
// - QUORVELAN_FAKE_NPC_FLOOD=<bytes>: writes that many bytes of lines first.
// - QUORVELAN_FAKE_NPC_CHATTER=1: besides all else, writes lines as fast as
//   its output takes them, for as long as it runs, each saying how many
//   bytes of them came before it ("chatter after <n> bytes"), in writes of
//   at most 4 KiB of whole lines: through a pipe no other line lands inside
//   one of them.
// - QUORVELAN_FAKE_NPC_ARGS_FILE=<path>: writes its arguments there, one per line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr long kAnswerWindowMillis = 1000;  // silence for this long: a plain listener
constexpr long kReadLimitMillis = 10000;    // the real client's limit for the handshake answer
constexpr std::size_t kLeakedMax = 256;

long envMillis(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  return *end == '\0' && ms >= 0 ? ms : fallback;
}

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

long nowMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "2024/03/05 07:08:09" and, with millis, ".123".
std::string stamp(bool millis) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char out[64];
  int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (millis) std::snprintf(out + n, sizeof out - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));
  return out;
}

// One line as the real client writes it, in one write: time, coloured
// level, call-site, two spaces, text.
void say(char level, std::string_view site, std::string_view text) {
  const char* colour = level == 'E' ? "31" : level == 'W' ? "33" : "34";
  std::string line = stamp(true) + " \x1b[1;" + colour + "m[" + level + "]\x1b[0m [" + std::string(site) + "]  " +
                     std::string(text) + "\n";
  writeAll(STDOUT_FILENO, line);
}

// The multiplexer's own lines: standard error, no level.
void muxSay(std::string_view text) { writeAll(STDERR_FILENO, stamp(false) + " mux: " + std::string(text) + "\n"); }

void sayFailed(std::string_view cause) {
  say('E', "client.go:63", "The connection server failed and will be reconnected in five seconds, error " +
                               std::string(cause));
}

void flood(long bytes) {
  std::string chunk;
  for (long written = 0, n = 1; written < bytes; ++n) {
    char line[128];
    int len = std::snprintf(line, sizeof line, "2000/01/01 00:00:00.000 [D] flood line %ld: the quick brown fox\n", n);
    chunk.append(line, static_cast<std::size_t>(len));
    written += len;
    if (chunk.size() >= 64 * 1024 || written >= bytes) {
      writeAll(STDOUT_FILENO, chunk);
      chunk.clear();
    }
  }
  say('I', "fake_npc.cpp:" + std::to_string(__LINE__), "flood done");
}

void chatter() {
  std::string chunk;
  for (unsigned long long before = 0;;) {
    char line[160];
    const int len = std::snprintf(line, sizeof line,
                                  "2000/01/01 00:00:00.000 [D] chatter after %llu bytes: the quick brown fox\n", before);
    if (chunk.size() + static_cast<std::size_t>(len) > 4096) {
      writeAll(STDOUT_FILENO, chunk);
      chunk.clear();
    }
    chunk.append(line, static_cast<std::size_t>(len));
    before += static_cast<unsigned long long>(len);
  }
}

// Go's texts for the errors a dial or read meets (syscall.Errno.Error()).
std::string goError(int err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "connection timed out";
    case ECONNRESET: return "connection reset by peer";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EPIPE: return "broken pipe";
    default: break;
  }
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string shownAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// "127.0.0.1:40912->127.0.0.1:8024", as Go names a connection in its errors.
std::string connectionName(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t a = sizeof local, b = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &b) != 0) {
    return "?->?";
  }
  return shownAddress(local) + "->" + shownAddress(remote);
}

// The loopback node of "-server=host:port" or "[host]:port"; false for
// anything else, which the fake then never dials.
bool loopbackNode(const char* server, sockaddr_storage& addr, socklen_t& len) {
  std::string text = server;
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535 || colon + 1 == text.size()) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::memset(&addr, 0, sizeof addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

struct Settings {
  std::string server;  // as given, for the success line
  std::string key;
  sockaddr_storage addr{};
  socklen_t len = 0;
  long retryMillis = 5000;
  long pingMillis = 5000;
  long pingTimeoutMillis = 60000;
  bool keyRefused = false;
  long refusedAfterMillis = 0;
  bool closeRefused = false;
};

class Client {
 public:
  explicit Client(Settings s) : s_(std::move(s)) {}

  [[noreturn]] void run() {
    for (bool first = true;; first = false) {
      attempt(first);
      sleepMillis(s_.retryMillis);
    }
  }

 private:
  // A connected socket, or -1 after the failure line.
  int dial() {
    int fd = ::socket(s_.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      sayFailed("dial tcp " + shownAddress(s_.addr) + ": socket: " + goError(errno));
      return -1;
    }
    // No time limit of its own, as the real client: a node that drops the
    // handshake leaves it waiting for the kernel's (about two minutes).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&s_.addr), s_.len) != 0) {
      const int err = errno;
      ::close(fd);
      sayFailed("dial tcp " + shownAddress(s_.addr) + ": connect: " + goError(err));
      return -1;
    }
    return fd;
  }

  // What a node answers to a handshake line.
  enum class Answer { ok, refused, closed, reset, silent };

  // Waits up to `millis` for one answer line (any data that is no refusal
  // counts as a yes).
  static Answer awaitAnswer(int fd, long millis) {
    std::string got;
    const long end = nowMillis() + millis;
    for (;;) {
      const long left = end - nowMillis();
      if (left <= 0) return Answer::silent;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Answer::silent;
      char buf[256];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Answer::closed;
      if (r < 0) return errno == ECONNRESET ? Answer::reset : Answer::closed;
      got.append(buf, static_cast<std::size_t>(r));
      if (got.find('\n') != std::string::npos || got.size() > 64) {
        return got.starts_with("REFUSED") ? Answer::refused : Answer::ok;
      }
    }
  }

  // A connection the client no longer uses but does not close either.
  void keepOpen(int fd) {
    leaked_.push_back(fd);
    if (leaked_.size() > kLeakedMax) {
      ::close(leaked_.front());
      leaked_.pop_front();
    }
  }

  void leakRefused(int fd) {
    if (s_.closeRefused) {
      ::close(fd);
    } else {
      keepOpen(fd);
    }
  }

  void sayRefused() { sayFailed("Validation key " + s_.key + " incorrect"); }

  // Sends the handshake; false (after the failure line) when the node has
  // already hung up.
  bool greet(int fd, std::string_view role, const std::string& name) {
    const std::string line =
        "QVNPC/1 " + std::string(role) + " " + (s_.keyRefused ? std::string("-") : s_.key) + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) return true;
    const int err = errno;
    sayFailed("write tcp " + name + ": write: " + goError(err));
    ::close(fd);
    return false;
  }

  // A read failure as the real client reports it: its control line, then
  // the failure line.
  static void sayReadFailed(const std::string& cause) {
    say('E', "control.go:231", cause);
    sayFailed(cause);
  }

  void attempt(bool first) {
    int control = dial();
    if (control < 0) return;
    // Named now: a connection that was reset has no peer any more.
    const std::string name = connectionName(control);
    if (!greet(control, "control", name)) return;
    if (s_.keyRefused) {
      if (first && s_.refusedAfterMillis > 0) sleepMillis(s_.refusedAfterMillis);
      sayRefused();
      leakRefused(control);
      return;
    }
    Answer answer = awaitAnswer(control, kAnswerWindowMillis);
    if (answer == Answer::silent && spoken_) answer = awaitAnswer(control, kReadLimitMillis - kAnswerWindowMillis);
    switch (answer) {
      case Answer::ok: spoken_ = true; break;
      case Answer::silent:
        if (!spoken_) break;  // a plain listener: taken as a yes
        sayReadFailed("read tcp " + name + ": i/o timeout");
        keepOpen(control);
        return;
      case Answer::refused:
        spoken_ = true;
        sayRefused();
        leakRefused(control);
        return;
      case Answer::closed:
        sayReadFailed("EOF");
        ::close(control);
        return;
      case Answer::reset:
        sayReadFailed("read tcp " + name + ": read: connection reset by peer");
        ::close(control);
        return;
    }
    int mux = dial();
    if (mux < 0) {
      ::close(control);
      return;
    }
    if (!greet(mux, "mux", connectionName(mux))) {
      ::close(control);
      return;
    }
    say('I', "client.go:72", "Successful connection with server " + s_.server);
    session(control, mux, name);
  }

  // Until the node hangs up, refuses late, or stops answering the pings;
  // then as the real client: a hang-up leaves both connections open (in
  // CLOSE-WAIT), the ping time-out closes the control one and leaves the
  // multiplexer one open.
  void session(int control, int mux, const std::string& name) {
    const long start = nowMillis();
    long lastHeard = start;
    long nextPing = start;
    std::string controlText;
    bool timedOut = false;
    for (bool ended = false; !ended;) {
      const long now = nowMillis();
      if (now - lastHeard >= s_.pingTimeoutMillis) {
        timedOut = true;
        break;
      }
      if (now >= nextPing) {
        (void)::send(mux, "PING\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
        nextPing = now + std::max(1L, s_.pingMillis);
      }
      const long wait = std::max(0L, std::min(nextPing, lastHeard + s_.pingTimeoutMillis) - nowMillis());
      pollfd fds[2] = {{control, POLLIN, 0}, {mux, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min(wait, 60000L))) <= 0) continue;
      for (pollfd& p : fds) {
        if (p.revents == 0) continue;
        char buf[512];
        ssize_t r = ::read(p.fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          ended = true;
        } else if (p.fd == mux) {
          lastHeard = nowMillis();
        } else if (controlText.size() < 64) {
          // An answer that came after the window: a late refusal ends this.
          controlText.append(buf, static_cast<std::size_t>(r));
          if (controlText.starts_with("REFUSED")) {
            sayRefused();
            keepOpen(mux);
            leakRefused(control);
            return;
          }
        }
      }
    }
    if (timedOut) {
      muxSay("ping time out, checktime 61 threshold 60");
      muxSay("close mux");
      ::close(control);
    } else {
      muxSay("read session unpack from connection err EOF");
      muxSay("close mux");
      keepOpen(control);
    }
    keepOpen(mux);
    say('W', "client.go:165", "accpet error,the conn has closed");
    if (timedOut) {
      say('E', "client.go:92",
          "Accept server data error read tcp " + name + ": use of closed network connection, end this service");
    }
    say('I', "npc.go:236", "Client closed! It will be reconnected in five seconds");
  }

  Settings s_;
  bool spoken_ = false;  // the node has answered a handshake in this process
  std::deque<int> leaked_;
};

extern "C" void endNow(int) { ::_exit(0); }

}  // namespace

int main(int argc, char** argv) {
  bool deaf = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-server=", 8) == 0 && std::strstr(argv[i] + 8, "deaf") != nullptr) deaf = true;
  }
  // The real client's handler, first thing: SIGTERM ends it at once, with
  // status 0. A node that hangs up must not end it through SIGPIPE either.
  struct sigaction term{};
  term.sa_handler = deaf ? SIG_IGN : endNow;
  ::sigaction(SIGTERM, &term, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (const char* path = std::getenv("QUORVELAN_FAKE_NPC_ARGS_FILE"); path != nullptr && *path != '\0') {
    if (std::FILE* f = std::fopen(path, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  bool fail = envIs("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE", "1");
  const char* server = nullptr;
  const char* key = "";
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args.append(" ").append(argv[i]);
    if (std::strncmp(argv[i], "-vkey=", 6) == 0) key = argv[i] + 6;
    if (std::strncmp(argv[i], "-server=", 8) != 0) continue;
    if (std::strstr(argv[i] + 8, "fail") != nullptr) fail = true;
    if (server == nullptr) server = argv[i] + 8;
  }
  say('I', "npc.go:231", "the version of client is 0.26.10, the core version of client is 0.26.0");
  say('I', "fake_npc.cpp:" + std::to_string(__LINE__), "this is the fake npc of the tests, arguments:" + args);
  if (const char* bytes = std::getenv("QUORVELAN_FAKE_NPC_FLOOD"); bytes != nullptr && *bytes != '\0') {
    flood(std::strtol(bytes, nullptr, 10));
  }
  if (envIs("QUORVELAN_FAKE_NPC_CHATTER", "1")) std::thread(chatter).detach();
  if (fail) {
    say('E', "fake_npc.cpp:" + std::to_string(__LINE__), "told to fail at once: exiting with status 3");
    return 3;
  }
  Settings s;
  if (server != nullptr && loopbackNode(server, s.addr, s.len)) {
    s.server = server;
    s.key = key;
    s.retryMillis = envMillis("QUORVELAN_FAKE_NPC_RETRY_MS", 5000);
    s.pingMillis = envMillis("QUORVELAN_FAKE_NPC_PING_MS", 5000);
    s.pingTimeoutMillis = envMillis("QUORVELAN_FAKE_NPC_PING_TIMEOUT_MS", 60000);
    s.keyRefused = envIs("QUORVELAN_FAKE_NPC_KEY_REFUSED", "1");
    s.refusedAfterMillis = envMillis("QUORVELAN_FAKE_NPC_KEY_REFUSED_AFTER_MS", 0);
    s.closeRefused = envIs("QUORVELAN_FAKE_NPC_CLOSE_REFUSED", "1");
    Client(std::move(s)).run();
  }
  for (;;) ::pause();
}
